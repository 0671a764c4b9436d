#include "lib.h"

int main() { nibwright::run(); }
