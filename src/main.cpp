#include "shell.h"

int main(int argc, char** argv) { nibwright::run({argv + (argc > 0 ? 1 : 0), argv + argc}); }
