#pragma once
// Which of a page's own requests for a dialog of the window get one: its
// window.print(), and the question where to save a download it started.
// Times are given by the caller.
//
// - A user activation is a key press, click or touch on the window's view.
//   It lasts kActivation and lets one request through (print or download).
// - One dialog of each kind at a time: a request while the page's dialog is
//   open gets nothing.
// - Print needs an activation. A page that asks again right after the user
//   cancelled its dialog is ignored for a quiet time, activation or not:
//   typing gives the page an activation with every key.
// - A download with an activation asks. One without (or from a frame) asks
//   only as the first of a burst: it is refused while the quiet time runs.
// - The quiet time starts when the user cancels the page's dialog, or when
//   the page asked again while it was open. It is kFirstQuiet, doubled with
//   every cancel in a row up to kLongestQuiet; each request refused in it
//   pushes its end out again, so a page that keeps asking keeps being
//   refused. A dialog the user accepted, or a minute without any request,
//   starts the doubling over.
#include <chrono>
#include <optional>

namespace kiln::core {

class PageDialogGate {
public:
    using Clock = std::chrono::steady_clock;
    enum class Kind { Print, Download };
    enum class Verdict {
        Ask,           // show the dialog; it counts as open until closed()
        AlreadyOpen,   // the page's dialog of this kind is open
        Quiet,         // asked again too soon after a cancel, or in a burst
        NoActivation,  // print without a user activation
    };

    // What browsers allow between a user's input and what it lets a page do.
    static constexpr Clock::duration kActivation = std::chrono::seconds(5);
    static constexpr Clock::duration kFirstQuiet = std::chrono::seconds(2);
    static constexpr Clock::duration kLongestQuiet = std::chrono::seconds(60);

    void user_input(Clock::time_point now) { activation_ = now; }
    // from_frame: the request is known to come from a frame, which the
    // user's input on the view does not vouch for.
    Verdict request(Kind kind, Clock::time_point now, bool from_frame = false);
    // The page's dialog of this kind closed; accepted: the user went ahead.
    void closed(Kind kind, Clock::time_point now, bool accepted);
    bool open(Kind kind) const { return lane(kind).open; }

private:
    struct Lane {
        bool open = false;
        bool asked_while_open = false;
        Clock::time_point quiet_until{};
        Clock::duration quiet = kFirstQuiet;
        std::optional<Clock::time_point> last_seen;
    };
    Lane& lane(Kind kind) { return kind == Kind::Print ? print_ : download_; }
    const Lane& lane(Kind kind) const { return kind == Kind::Print ? print_ : download_; }
    bool take_activation(Clock::time_point now);

    std::optional<Clock::time_point> activation_;
    Lane print_;
    Lane download_;
};

}  // namespace kiln::core
