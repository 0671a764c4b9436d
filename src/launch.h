#pragma once
// The one thing the command line may say: an address of the app to open,
// handed over by a desktop, a browser or another program. It is judged like
// a link of the page's own, and only a page of the app is ever opened.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/app.h"

namespace nibwright {

struct LaunchAddress {
    std::optional<std::string> url;  // what to open, serialised as the web view does
    std::string refusal;             // why not, when there is no url
};

// One argument: a link of the app's own scheme ("<scheme>://notes/2" is the
// app's /notes/2: what follows the scheme is a path on the app's origin,
// with its query and fragment), or an https address on the app's origin.
// Everything else is refused, and so are addresses that name a user or a
// port in a link, that climb above the app's root, or that would stand for
// the page's flush acknowledgment.
LaunchAddress judge_launch_argument(std::string_view argument, std::string_view app_origin,
                                    std::string_view link_scheme);

// The launch's arguments without the program's name: the address to open,
// if any; refusals are logged as warnings.
std::optional<std::string> launch_address(const std::vector<std::string>& arguments);

// A later launch, handed over by the single instance: brings the window
// forward and, for an address, lets the page save first, then opens it.
void open_later_launch(const kiln::AppHandle& app, std::vector<std::string> args);

}  // namespace nibwright
