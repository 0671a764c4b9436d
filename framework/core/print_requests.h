#pragma once
// For whom a page's print request is. The view's "print" signal names no
// frame, so the page's process reports each call of a document's own
// print(): once just before the call reaches the view, once when it returned
// (gtk/webview/extension/web_extension.cpp). Reports and requests arrive in the
// order they were made.
//
// - A request right after a report of a call is that call's.
// - A call that returned with no request in between was held back: WebKit
//   runs a print() that came while its frame was still loading once the frame
//   has loaded, unreported. The next unreported request is that call's; with
//   calls of two documents held, it could be either, and is the page's.
// - Any other unreported request is the page's: a document whose print()
//   could not be wrapped, or one that reached WebKit's print() another way.
//
// Only a call of a document's own print() on its own window makes a report,
// and the report names that document: a frame cannot make a request of the
// main document's, or of another frame's, print itself. What it can do is
// print itself, as its own request: after the user's input, as the page's
// gate allows.
#include <cstdint>
#include <optional>

namespace kiln::core {

class PrintRequests {
public:
    struct Call {
        std::uint64_t frame = 0;
        std::uint64_t document = 0;
        bool main = false;
        bool operator==(const Call&) const = default;
    };
    struct Request {
        // The frame's document, for a frame's own request; none for the page.
        std::optional<Call> frame;
    };

    void called(const Call& call);
    void returned(const Call& call);
    // The view's "print" signal came.
    Request request();
    // A new main document: the old one's frames are gone.
    void replaced();

private:
    std::optional<Call> pending_;
    std::optional<Call> held_;
    bool held_twice_ = false;
};

}  // namespace kiln::core
