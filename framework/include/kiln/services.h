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
};


class DialogService {
public:
    virtual ~DialogService() = default;
    // Shows the box without blocking anybody; the answer (true only when the
    // box was accepted) arrives later, on the event-loop thread.
    virtual void message(MessageBox box, std::function<void(bool accepted)> on_answer) = 0;
    // Blocks the calling (event-loop) thread until the user answers. Nothing
    // is returned when the user cancels or the dialog could not be shown.
    virtual std::optional<std::filesystem::path> save_file(const std::string& title,
                                                           const std::optional<std::filesystem::path>& folder,
                                                           const std::optional<std::string>& file_name,
                                                           const Window* owner) = 0;
};

class OpenerService {
public:
    virtual ~OpenerService() = default;
    // Opens the URL with the desktop's default handler for its scheme, or with
    // the named program. The error carries the handler's own text.
    virtual Status open_url(const std::string& url, const std::optional<std::string>& with) = 0;
};

class NotificationService {
public:
    virtual ~NotificationService() = default;
    virtual Status notify(const std::string& title, const std::string& body) = 0;
};

enum class ShortcutState { Pressed, Released };

class GlobalShortcutService {
public:
    virtual ~GlobalShortcutService() = default;
    // Registers a system-wide key combination given as accelerator text. Fails
    // when the text does not parse or the system refuses the combination.
    virtual Status register_shortcut(const std::string& accelerator) = 0;
};

}  // namespace kiln
