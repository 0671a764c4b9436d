#include "update.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "flush.h"
#include "kiln/log.h"
#include "kiln/url.h"
#include "lib.h"
#include "nibwright_config.h"

namespace nibwright {

namespace update {

namespace {

constexpr std::string_view kOfferTitle = "Update available";
constexpr std::string_view kInstallButton = "Install and Restart";
constexpr std::string_view kLaterButton = "Later";
constexpr std::string_view kUpToDateTitle = "You have the latest version";
constexpr std::string_view kFailureTitle = "Could not check for updates";

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence at s[i..]; its length, or 0 when it is not valid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
        out = c;
        return 1;
    }
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

// The one-slot channel the Offer's answer travels through. The dialog
// service may drop its callback without calling it (the box was destroyed,
// the program is ending): the sender's destructor then closes the channel,
// and the waiting check ends as if the user had said no.
class AnswerChannel {
public:
    void send(bool accepted) {
        std::lock_guard l(m_);
        if (!value_ && !closed_) value_ = accepted;
        cv_.notify_all();
    }
    void close() {
        std::lock_guard l(m_);
        closed_ = true;
        cv_.notify_all();
    }
    // Waits for the answer; nothing when the channel closed without one.
    std::optional<bool> receive() {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return value_.has_value() || closed_; });
        return value_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<bool> value_;
    bool closed_ = false;
};

class AnswerSender {
public:
    explicit AnswerSender(std::shared_ptr<AnswerChannel> channel) : channel_(std::move(channel)) {}
    AnswerSender(const AnswerSender&) = delete;
    AnswerSender& operator=(const AnswerSender&) = delete;
    ~AnswerSender() { channel_->close(); }
    void send(bool accepted) { channel_->send(accepted); }

private:
    std::shared_ptr<AnswerChannel> channel_;
};

std::string running_version(const kiln::AppHandle& app) { return app.config().identity.version; }

void fail(const kiln::AppHandle& app, bool manual, const std::string& error) {
    kiln::logging::error(kUpdateTarget, "update check failed: " + error);
    if (manual)
        show_message(app, std::string(kFailureTitle),
                     error + "\n\nYou can download the latest version from " + download_page() + ".",
                     kiln::MessageKind::Warning);
}

// Shows the Offer and waits for its answer: true only for "Install and Restart".
kiln::Result<bool> offer(const kiln::AppHandle& app, const kiln::UpdateInfo& update) {
    kiln::DialogService* dialogs = app.dialog();
    if (dialogs == nullptr) return kiln::make_error("the update offer cannot be shown: no dialog service");
    auto channel = std::make_shared<AnswerChannel>();
    auto sender = std::make_shared<AnswerSender>(channel);
    kiln::MessageBox box{std::string(kOfferTitle), offer_message(update.version, update.notes.value_or("")),
                         kiln::MessageKind::Info,
                         std::make_pair(std::string(kInstallButton), std::string(kLaterButton))};
    dialogs->message(std::move(box), [sender](bool accepted) { sender->send(accepted); });
    sender.reset();
    // No time limit: the user may take as long as they like. Should the
    // program end first, this task ends with it.
    return channel->receive().value_or(false);
}

void run_check(const kiln::AppHandle& app, bool manual, const RestartFn& restart) {
    kiln::UpdaterService* service = app.updater();
    if (service == nullptr) return fail(app, manual, "the updater service is not available");
    auto updater = service->updater();
    if (!updater) return fail(app, manual, updater.error().message);

    auto found = (*updater)->check();
    if (!found) return fail(app, manual, found.error().message);
    if (!*found) {
        if (manual)
            show_message(app, std::string(kUpToDateTitle),
                         std::string(config::kProductName) + " " + running_version(app) + " is the latest version.",
                         kiln::MessageKind::Info);
        return;
    }
    const kiln::UpdateInfo& update = **found;

    auto accepted = offer(app, update);
    if (!accepted) return fail(app, manual, accepted.error().message);
    if (!*accepted) return;  // declined: nothing logged, nothing remembered

    kiln::logging::info(kUpdateTarget, "installing update " + update.version);
    // No progress is shown.
    if (kiln::Status s = (*updater)->download_and_install(update, nullptr); !s)
        return fail(app, manual, s.error().message);
    if (restart) restart(app);
}

}  // namespace

std::string trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        const std::size_t len = decode(text, begin, c);
        if (len == 0 || !is_white_space(c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // The last sequence starts at most three continuation bytes back.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        char32_t c = 0;
        const std::size_t len = decode(text, start, c);
        if (len != end - start || !is_white_space(c)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string offer_message(std::string_view version, std::string_view notes) {
    std::string message = std::string(config::kProductName) + " " + std::string(version) + " is available.";
    const std::string trimmed = trim_white_space(notes);
    if (!trimmed.empty()) message += "\n\n" + trimmed;
    return message;
}

std::string download_page() {
    const auto site = kiln::parse_url(config::kWebsite);
    const std::string host = site && !site->host.empty() ? site->host : std::string(config::kWebsite);
    return host + "/download";
}

void start_check(kiln::AppHandle app, bool manual, RestartFn restart) {
    // The task keeps its own clone of the handle; nobody keeps the task.
    app.spawn([app, manual, restart = std::move(restart)] { run_check(app, manual, restart); });
}

}  // namespace update

void check_for_updates(kiln::AppHandle app, bool manual) {
    update::start_check(std::move(app), manual, [](const kiln::AppHandle& a) { flush::request_restart(a); });
}

}  // namespace nibwright
