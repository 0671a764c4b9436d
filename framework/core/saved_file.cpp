#include "core/saved_file.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace kiln::core {

namespace {

// Documents: plain text, PDF, e-books and office documents.
constexpr std::string_view kDocuments[] = {
    "text/plain",
    "text/csv",
    "text/tab-separated-values",
    "text/markdown",
    "application/pdf",
    "application/rtf",
    "application/epub+zip",
    "application/msword",
    "application/vnd.ms-excel",
    "application/vnd.ms-powerpoint",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.oasis.opendocument.spreadsheet",
    "application/vnd.oasis.opendocument.presentation",
    "application/vnd.oasis.opendocument.graphics",
};

// Of the media families, the types whose applications do more than show
// them: SVG (scripts, and browsers open it), PostScript (a program),
// playlists (they send the player to other files and addresses).
constexpr std::string_view kNotMedia[] = {
    "image/svg+xml",
    "image/svg+xml-compressed",
    "image/x-eps",
    "image/x-bzeps",
    "image/x-gzeps",
    "audio/x-mpegurl",
    "audio/mpegurl",
    "audio/x-scpls",
    "audio/x-ms-asx",
    "audio/x-ms-wax",
    "video/x-ms-wvx",
};

constexpr std::string_view kMediaFamilies[] = {"image/", "audio/", "video/"};

template <std::size_t N>
bool listed(const std::string& type, const std::string_view (&list)[N]) {
    return std::find(std::begin(list), std::end(list), type) != std::end(list);
}

}  // namespace

bool offers_open(const SavedFile& file) {
    if (!file.regular || (file.mode & 0111) != 0) return false;
    std::string type(file.content_type);
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    if (listed(type, kDocuments)) return true;
    if (listed(type, kNotMedia)) return false;
    for (const std::string_view family : kMediaFamilies)
        if (type.size() > family.size() && type.compare(0, family.size(), family) == 0) return true;
    return false;
}

}  // namespace kiln::core
