#pragma once
// The update check: silent at start-up, manual from the menu.
#include "kiln/app.h"

namespace nibwright {

// Starts one check as a task on the framework's asynchronous runtime and
// returns at once. `manual` also reports "no update" and every failure.
void check_for_updates(kiln::AppHandle app, bool manual);

}  // namespace nibwright
