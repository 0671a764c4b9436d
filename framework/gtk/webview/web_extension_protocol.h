#pragma once
// What the web process extension (extension/web_extension.cpp) and the UI
// process say to each other. Both are built from the same tree and carried in
// the same executable, so they always agree.

namespace kiln::gtk {

// Extension to view: a main-frame request was stopped before it was sent.
// Parameters "(s)": the request's address.
inline constexpr char kMainFrameRequestStopped[] = "kiln.main-frame-request-stopped";

// View to extension: are you there? Answered at once with an empty reply,
// from the page's main thread (where a busy page's scripts run too), without
// running any script.
inline constexpr char kPageProbe[] = "kiln.page-probe";

// Extension to view: a document's print() is being called, and the call
// returned. Both with "(ttb)": the frame's id, the document's number (one for
// each document the page's process made), and whether the frame is the main
// frame. The view's "print" signal comes between the two when WebKit asks at
// once.
inline constexpr char kPrintCalled[] = "kiln.print-called";
inline constexpr char kPrintReturned[] = "kiln.print-returned";

// What a stopped main-frame load's first request is sent to instead: an
// address of no scheme WebKit knows, so the load fails at once, without a
// request, as one the view cannot show.
inline constexpr char kStoppedUri[] = "kiln-stopped:";

// The file name the extension is written under (WebKit loads every .so in
// the folder it is given).
inline constexpr char kWebExtensionFile[] = "libkiln-web-extension.so";

}  // namespace kiln::gtk
