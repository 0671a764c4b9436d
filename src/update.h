#pragma once
// The update check: silent at start-up, manual from the menu.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "kiln/app.h"

namespace nibwright {

inline constexpr std::string_view kUpdateTarget = "nibwright_lib::update";

// Starts one check and returns at once; each step goes on from the answer
// of the one before (the manifest, the Offer, the install). `manual` also
// reports "no update" and every failure. One check runs at a time: asked for
// while one runs, a silent check adds nothing and a manual one joins it (the
// running check then reports as a manual one; an Offer already on screen
// stays the only one).
void check_for_updates(kiln::AppHandle app, bool manual);

// In a version that was put back because the one installed over it could not
// start here: one box that says so (once; nothing otherwise).
void tell_if_rolled_back(const kiln::AppHandle& app);

namespace update {

// What runs after a successful install; the real one is flush::request_restart.
using RestartFn = std::function<void(const kiln::AppHandle&)>;

// check_for_updates with its follow-up given.
void start_check(kiln::AppHandle app, bool manual, RestartFn restart);

// The text without Unicode White_Space at either end.
std::string trim_white_space(std::string_view text);

// The most of the release notes the Offer shows, in characters: enough for
// any real notes, and quick to lay out (the manifest may carry up to 1 MiB).
inline constexpr std::size_t kMaxShownNotes = 3000;

// Notes of more than kMaxShownNotes characters, cut at the last line break
// or else the last white space in their second half (mid-word only when
// there is none), never inside a UTF-8 sequence, and ended with "…".
// Shorter notes come back unchanged.
std::string shorten_notes(std::string_view notes);

// The Offer's message for a version and its notes (trimmed and shortened here).
std::string offer_message(std::string_view version, std::string_view notes);

// The manual check's words when the newest version could not start here.
std::string not_offered_message(std::string_view failed, std::string_view running);

// The box of a version put back after the one installed over it failed.
std::string rolled_back_message(std::string_view failed, std::string_view restored);

// The maker's download page as the Failure box writes it: host and path.
std::string download_page();

}  // namespace update
}  // namespace nibwright
