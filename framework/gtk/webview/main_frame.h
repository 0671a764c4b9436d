#pragma once
// The document in a web view's main frame, followed through the view's load
// events for as long as the view lives.
#include "core/main_frame.h"
#include "gtk/internal.h"

namespace kiln::gtk {

// Starts following the view's main frame (once per view) and returns its record.
core::MainFrameDocument& track_main_frame(WebKitWebView* view);

}  // namespace kiln::gtk
