#include "update.h"

#include <map>
#include <memory>
#include <optional>

#include "flush.h"
#include "kiln/log.h"
#include "kiln/url.h"
#include "kiln/utf8.h"
#include "nibwright_config.h"
#include "page.h"

namespace nibwright {

namespace update {

namespace {

constexpr std::string_view kOfferTitle = "Update available";
constexpr std::string_view kInstallButton = "Install and Restart";
constexpr std::string_view kLaterButton = "Later";
constexpr std::string_view kUpToDateTitle = "You have the latest version";
constexpr std::string_view kFailureTitle = "Could not check for updates";
constexpr std::string_view kNotOfferedTitle = "No update to install";
constexpr std::string_view kRolledBackTitle = "The update could not start";

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence that spans text[start, end), if one does.
std::optional<char32_t> sequence_between(std::string_view text, std::size_t start, std::size_t end) {
    const kiln::utf8::Sequence seq = kiln::utf8::decode(text, start);
    if (!seq.code_point || start + seq.length != end) return std::nullopt;
    return seq.code_point;
}

std::string running_version(const kiln::AppHandle& app) { return app.config().identity.version; }

// The check that runs: each step's callback holds it until the check ends.
struct Check {
    kiln::AppHandle app;
    // Set when the check starts, and by a manual check that joins it later.
    bool manual = false;
    RestartFn restart;
    std::shared_ptr<kiln::Updater> updater;
};
using CheckPtr = std::shared_ptr<Check>;

// The running check of each application (the tests make several); gone by
// itself once nothing holds the check any more. Event loop only.
std::weak_ptr<Check>& running_check(const kiln::AppHandle& app) {
    static std::map<const kiln::AppBackend*, std::weak_ptr<Check>> running;
    std::erase_if(running, [](const auto& entry) { return entry.second.expired(); });
    return running[&app.backend()];
}

void fail(const Check& check, const std::string& error) {
    kiln::logging::error(kUpdateTarget, "update check failed: " + error);
    if (check.manual)
        show_message(check.app, std::string(kFailureTitle),
                     error + "\n\nYou can download the latest version from " + download_page() + ".",
                     kiln::MessageKind::Warning);
}

// Shows the Offer; on_answer gets true only for "Install and Restart". A box
// that goes away unanswered (the program is ending) is a "Later".
kiln::Status offer(const kiln::AppHandle& app, const kiln::UpdateInfo& update, std::function<void(bool)> on_answer) {
    kiln::DialogService* dialogs = app.dialog();
    if (dialogs == nullptr) return kiln::make_error("the update offer cannot be shown: no dialog service");
    kiln::MessageBox box{std::string(kOfferTitle), offer_message(update.version, update.notes.value_or("")),
                         kiln::MessageKind::Info,
                         std::make_pair(std::string(kInstallButton), std::string(kLaterButton))};
    // The notes come from the manifest: however long, the box fits the screen.
    box.scrollable = true;
    // No time limit: the user may take as long as they like.
    dialogs->message(std::move(box), std::move(on_answer));
    return {};
}

void install(const CheckPtr& check, const kiln::UpdateInfo& update) {
    kiln::logging::info(kUpdateTarget, "installing update " + update.version);
    // No progress is shown.
    check->updater->download_and_install(update, nullptr, [check](kiln::Status s) {
        if (!s) return fail(*check, s.error().message);
        if (check->restart) check->restart(check->app);
    });
}

void run_check(const CheckPtr& check) {
    kiln::UpdaterService* service = check->app.updater();
    if (service == nullptr) return fail(*check, "the updater service is not available");
    auto made = service->updater();
    if (!made) return fail(*check, made.error().message);
    check->updater = std::move(*made);

    check->updater->check([check](kiln::Result<kiln::UpdateCheck> found) {
        if (!found) return fail(*check, found.error().message);
        if (!found->update) {
            if (!check->manual) return;
            if (found->failed_here)
                show_message(check->app, std::string(kNotOfferedTitle),
                             not_offered_message(*found->failed_here, running_version(check->app)),
                             kiln::MessageKind::Info);
            else
                show_message(check->app, std::string(kUpToDateTitle),
                             std::string(config::kProductName) + " " + running_version(check->app) +
                                 " is the latest version.",
                             kiln::MessageKind::Info);
            return;
        }
        const kiln::UpdateInfo update = *found->update;
        kiln::Status shown = offer(check->app, update, [check, update](bool accepted) {
            if (!accepted) return;  // declined: nothing logged, nothing remembered
            install(check, update);
        });
        if (!shown) fail(*check, shown.error().message);
    });
}

}  // namespace

std::string trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const kiln::utf8::Sequence seq = kiln::utf8::decode(text, begin);
        if (!seq.code_point || !is_white_space(*seq.code_point)) break;
        begin += seq.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // The last sequence starts at most three continuation bytes back.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const auto c = sequence_between(text, start, end);
        if (!c || !is_white_space(*c)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string shorten_notes(std::string_view notes) {
    // Where the first kMaxShownNotes characters end, and the last line break
    // and white space among them; an ill-formed byte counts as a character.
    std::size_t end = 0;
    std::size_t last_break = std::string_view::npos;
    std::size_t last_space = std::string_view::npos;
    for (std::size_t count = 0; end < notes.size() && count < kMaxShownNotes; ++count) {
        const kiln::utf8::Sequence seq = kiln::utf8::decode(notes, end);
        if (seq.code_point && is_white_space(*seq.code_point)) {
            last_space = end;
            if (*seq.code_point == U'\n') last_break = end;
        }
        end += seq.length;
    }
    if (end >= notes.size()) return std::string(notes);

    // A cut too near the start would drop most of what fits.
    const std::size_t floor = end / 2;
    if (last_break != std::string_view::npos && last_break >= floor)
        return trim_white_space(notes.substr(0, last_break)) + "\n\u2026";
    if (last_space != std::string_view::npos && last_space >= floor)
        return trim_white_space(notes.substr(0, last_space)) + "\u2026";
    return std::string(notes.substr(0, end)) + "\u2026";
}

std::string offer_message(std::string_view version, std::string_view notes) {
    std::string message = std::string(config::kProductName) + " " + std::string(version) + " is available.";
    const std::string trimmed = shorten_notes(trim_white_space(notes));
    if (!trimmed.empty()) message += "\n\n" + trimmed;
    return message;
}

std::string not_offered_message(std::string_view failed, std::string_view running) {
    const std::string product(config::kProductName);
    return product + " " + std::string(failed) +
           " is the newest version, but it could not start on this computer, so it is not offered again. " + product +
           " " + std::string(running) + " stays; a later version will be offered when there is one.";
}

std::string rolled_back_message(std::string_view failed, std::string_view restored) {
    const std::string product(config::kProductName);
    return product + " " + std::string(failed) + " could not start on this computer, so " + product + " " +
           std::string(restored) + " was restored.";
}

std::string download_page() {
    const auto site = kiln::parse_url(config::kWebsite);
    const std::string host = site && !site->host.empty() ? site->host : std::string(config::kWebsite);
    return host + "/download";
}

void start_check(kiln::AppHandle app, bool manual, RestartFn restart) {
    // One check at a time: two would offer, download and install the same
    // update twice over the same program.
    std::weak_ptr<Check>& slot = running_check(app);
    if (const CheckPtr running = slot.lock()) {
        // A manual check joins the running one, which then reports as a
        // manual one from here on; its Offer, if shown already, stays the
        // only one. A silent check adds nothing.
        if (manual) running->manual = true;
        return;
    }
    auto check = std::make_shared<Check>();
    check->app = std::move(app);
    check->manual = manual;
    check->restart = std::move(restart);
    slot = check;
    run_check(check);
}

}  // namespace update

void tell_if_rolled_back(const kiln::AppHandle& app) {
    kiln::UpdaterService* service = app.updater();
    if (service == nullptr) return;
    const auto rolled_back = service->take_rolled_back();
    if (!rolled_back) return;
    show_message(app, std::string(update::kRolledBackTitle),
                 update::rolled_back_message(rolled_back->failed_version, rolled_back->restored_version),
                 kiln::MessageKind::Warning);
}

void check_for_updates(kiln::AppHandle app, bool manual) {
    update::start_check(std::move(app), manual, [](const kiln::AppHandle& a) { flush::request_restart(a); });
}

}  // namespace nibwright
