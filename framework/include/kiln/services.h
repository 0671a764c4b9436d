#pragma once
// Services the application can register. Each is an interface; the platform
// backend provides the real one, tests may provide their own.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kiln/result.h"

namespace kiln {

class Window;

enum class MessageKind { Info, Warning, Error };

struct MessageBox {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
    // Empty: the single OK button. Otherwise two labelled buttons, the
    // accepting one first.
    std::optional<std::pair<std::string, std::string>> buttons;
    // For a message that may be long (text from outside): it scrolls inside
    // the box beyond a height well below the screen's, so the box and its
    // buttons always fit. A message that fits looks the same either way.
    bool scrollable = false;
};


// Dialogs return at once and answer through their callback, later, on the
// event loop; none runs a loop of its own. A dialog that goes away without
// an answer (the program is ending) answers as if cancelled.
class DialogService {
public:
    virtual ~DialogService() = default;
    // on_answer (may be empty) gets true only when the box was accepted.
    virtual void message(MessageBox box, std::function<void(bool accepted)> on_answer) = 0;
    // The save dialog, modal to the owner when one is given. on_answer gets
    // the chosen path, or nothing when the user cancels or the dialog could
    // not be shown.
    virtual void save_file(const std::string& title, const std::optional<std::filesystem::path>& folder,
                           const std::optional<std::string>& file_name, const Window* owner,
                           std::function<void(std::optional<std::filesystem::path>)> on_answer) = 0;
};

class OpenerService {
public:
    virtual ~OpenerService() = default;
    // Opens the URL with the desktop's default handler for its scheme, or with
    // the named program. The error carries the handler's own text.
    virtual Status open_url(const std::string& url, const std::optional<std::string>& with) = 0;
};

struct Notification {
    // Plain text, shown as written: never read as markup.
    std::string title;
    std::string body;
    // The user clicked the notification (where the desktop can tell). The
    // activation token, when the desktop sent one, lets a window of the
    // program take the focus.
    std::function<void(const std::string& activation_token)> on_click;
    // The desktop took it away: it expired, was dismissed or clicked. The
    // callbacks are let go of then, or earlier when too many are held.
    std::function<void()> on_closed;
};

class NotificationService {
public:
    virtual ~NotificationService() = default;
    // Hands the notification to the desktop without waiting for it. While
    // too many earlier ones still wait for the desktop's answer, it is
    // refused at once: an error, nothing sent, on_done not called (the
    // service itself logs one warning per such burst). Otherwise on_done
    // (may be empty) gets the desktop's answer later.
    virtual Status notify(const std::string& title, const std::string& body, std::function<void(Status)> on_done) = 0;
    // The same, and reports what becomes of it. A service that cannot tell
    // shows it all the same and never calls on_click or on_closed.
    virtual Status show(Notification notification, std::function<void(Status)> on_done) {
        return notify(notification.title, notification.body, std::move(on_done));
    }
};

enum class ShortcutState { Pressed, Released };

class GlobalShortcutService {
public:
    virtual ~GlobalShortcutService() = default;
    // Registers a system-wide key combination given as accelerator text. The
    // outcome goes to on_done, at once or later (a system may ask the user
    // first): an error when the text does not parse or the system refuses
    // the combination.
    virtual void register_shortcut(const std::string& accelerator, std::function<void(Status)> on_done) = 0;
};

}  // namespace kiln
