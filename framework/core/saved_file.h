#pragma once
// Which saved downloads the downloads list offers to open with the desktop's
// default application: documents and media, whose default applications only
// show them. Everything else, any type not known here among it, is offered in
// its folder only: a program, script, package, disk image, launcher entry or
// browser extension is installed or run when opened, a torrent starts
// fetching, and a web page or SVG picture opens in a browser and runs its
// scripts there.
#include <cstdint>
#include <string_view>

namespace kiln::core {

struct SavedFile {
    bool regular = false;     // a plain file (not a folder, device or socket)
    std::uint32_t mode = 0;   // its permission bits
    // As the desktop sees it, which is what picks its default application.
    std::string_view content_type;
};

bool offers_open(const SavedFile& file);

}  // namespace kiln::core
