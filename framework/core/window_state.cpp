#include "core/window_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "core/paths.h"
#include "core/posix.h"

namespace kiln::core {

namespace {

using nlohmann::json;

// Far beyond any real desktop, small enough that sums of them never overflow.
constexpr int kMaxSize = 32768;
constexpr int kMaxPosition = 65536;
constexpr std::size_t kMaxFileSize = 1 << 20;
constexpr std::size_t kMaxLabelLength = 256;


std::optional<int> int_in(const json& object, const char* key, int low, int high) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(high) || (low > 0 && v < static_cast<std::uint64_t>(low))) return std::nullopt;
        return static_cast<int>(v);
    }
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v < low || v > high) return std::nullopt;
        return static_cast<int>(v);
    }
    // Integral values written as floats (800.0) are accepted, rounded.
    if (!it->is_number_float()) return std::nullopt;
    double value = it->get<double>();
    if (!std::isfinite(value)) return std::nullopt;
    value = std::round(value);
    if (value < low || value > high) return std::nullopt;
    return static_cast<int>(value);
}

// Missing: the default. Present but not a boolean: the entry is bad.
bool bool_field(const json& object, const char* key, bool fallback, bool& bad) {
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (!it->is_boolean()) {
        bad = true;
        return fallback;
    }
    return it->get<bool>();
}

// The zoom is an extra: a bad value gives 1 and keeps the rest of the entry.
double zoom_field(const json& object) {
    const auto it = object.find("zoom");
    if (it == object.end() || !it->is_number()) return 1.0;
    const double value = it->get<double>();
    return std::isfinite(value) && value >= kMinZoom && value <= kMaxZoom ? value : 1.0;
}

std::optional<SavedWindow> parse_entry(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto width = int_in(entry, "width", 1, kMaxSize);
    const auto height = int_in(entry, "height", 1, kMaxSize);
    if (!width || !height) return std::nullopt;

    SavedWindow w;
    // Both or neither: a lone or bad coordinate makes the entry bad.
    const bool has_x = entry.contains("x"), has_y = entry.contains("y");
    if (has_x || has_y) {
        const auto x = int_in(entry, "x", -kMaxPosition, kMaxPosition);
        const auto y = int_in(entry, "y", -kMaxPosition, kMaxPosition);
        if (!x || !y) return std::nullopt;
        w.x = *x;
        w.y = *y;
    } else {
        w.position_known = false;
    }
    w.width = *width;
    w.height = *height;
    bool bad = false;
    w.maximized = bool_field(entry, "maximized", w.maximized, bad);
    w.visible = bool_field(entry, "visible", w.visible, bad);
    w.decorated = bool_field(entry, "decorations", w.decorated, bad);
    w.fullscreen = bool_field(entry, "fullscreen", w.fullscreen, bad);
    if (bad) return std::nullopt;
    w.zoom = zoom_field(entry);
    return w;
}

std::int64_t overlap(std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
    return std::max<std::int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

}  // namespace

WindowStateMap parse_window_state(std::string_view text) {
    WindowStateMap result;
    try {
        // The parser and the value's destructor are not recursive, so deep
        // nesting costs memory bounded by the input, not stack.
        const json root = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (!root.is_object()) return {};
        for (const auto& [label, entry] : root.items()) {
            if (label.empty() || label.size() > kMaxLabelLength) continue;
            if (auto w = parse_entry(entry)) result.emplace(label, *w);
        }
    } catch (...) {
        // Out of memory or a library surprise: a bad file gives an empty map.
        return {};
    }
    return result;
}

std::string serialize_window_state(const WindowStateMap& state) {
    json root = json::object();
    for (const auto& [label, w] : state) {
        json entry = {{"width", w.width},
                      {"height", w.height},
                      {"maximized", w.maximized},
                      {"visible", w.visible},
                      {"decorations", w.decorated},
                      {"fullscreen", w.fullscreen},
                      {"zoom", w.zoom}};
        if (w.position_known) {
            entry["x"] = w.x;
            entry["y"] = w.y;
        }
        root[label] = std::move(entry);
    }
    // A label that is not valid UTF-8 must not make dump() throw.
    return root.dump(2, ' ', false, json::error_handler_t::replace);
}

WindowStateMap read_window_state_file(const std::filesystem::path& file) {
    // Non-blocking so a FIFO at the path cannot hang start-up.
    const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return {};
    std::string text;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxFileSize) {
        // One byte past the cap shows a file that grew since fstat.
        (void)read_all(fd.get(), text, kMaxFileSize + 1);
        if (text.size() > kMaxFileSize) text.clear();
    }
    return text.empty() ? WindowStateMap{} : parse_window_state(text);
}

Status write_window_state_file(const std::filesystem::path& file, const WindowStateMap& state) {
    const auto folder = file.parent_path();
    if (auto ec = create_private_directories(folder))
        return make_error("cannot create folder " + folder.string() + ": " + ec.message());

    const std::string text = serialize_window_state(state) + "\n";
    std::string temp = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return make_error("cannot write " + file.string() + ": " + errno_text(errno));

    auto fail = [&](const std::string& what, int err) {
        fd.reset();
        ::unlink(temp.c_str());
        return make_error("cannot write " + file.string() + ": " + what + errno_text(err));
    };
    if (!write_all(fd.get(), text)) return fail("", errno);
    if (::fsync(fd.get()) != 0) return fail("", errno);
    // Closed by hand: a failing close is a failed write.
    if (::close(fd.release()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return make_error("cannot write " + file.string() + ": " + errno_text(err));
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return make_error("cannot replace " + file.string() + ": " + errno_text(err));
    }
    // The rename itself reaches the disk only with the folder.
    if (const Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        ::fsync(dir.get());
    return {};
}

std::filesystem::path window_state_path(const Identity& identity, const std::string& file_name) {
    return config_home() / identity.identifier / file_name;
}

SavedWindow keep_saved_position(SavedWindow measured, const SavedWindow* saved_before) {
    measured.position_known = saved_before != nullptr && saved_before->position_known;
    measured.x = measured.position_known ? saved_before->x : 0;
    measured.y = measured.position_known ? saved_before->y : 0;
    return measured;
}

bool position_is_visible(const SavedWindow& window, const std::vector<Rect>& monitors) {
    if (!window.position_known || window.width <= 0 || window.height <= 0) return false;
    // The title area: the top strip the user grabs to move the window.
    const std::int64_t left = window.x;
    const std::int64_t top = window.y;
    const std::int64_t right = left + window.width;
    const std::int64_t strip_bottom = top + std::min(window.height, 40);
    const std::int64_t need_width = std::min(window.width, 100);
    const std::int64_t need_height = strip_bottom - top;

    for (const Rect& m : monitors) {
        if (m.width <= 0 || m.height <= 0) continue;
        const std::int64_t w = overlap(left, right, m.x, std::int64_t{m.x} + m.width);
        const std::int64_t h = overlap(top, strip_bottom, m.y, std::int64_t{m.y} + m.height);
        if (w >= need_width && h >= need_height) return true;
    }
    return false;
}

namespace {
std::pair<int, int> size_of(const Rect& r) { return {r.width, r.height}; }
}  // namespace

void NormalGeometry::restored(const Rect& normal, bool maximized, bool fullscreen) {
    normal_ = normal;
    previous_.reset();
    taken_since_normal_state_ = false;
    awaiting_state_ = maximized || fullscreen;
}

void NormalGeometry::configured(const Rect& r) {
    if (iconified_) return;
    if (large_ || awaiting_state_) {
        large_size_ = size_of(r);
        // Reported at this size before the state: that was no normal geometry.
        if (large_ && taken_since_normal_state_ && normal_ && size_of(*normal_) == size_of(r)) {
            normal_ = previous_;
            taken_since_normal_state_ = false;
        }
        return;
    }
    if (large_size_) {
        if (*large_size_ == size_of(r)) return;
        large_size_.reset();
    }
    previous_ = normal_;
    normal_ = r;
    taken_since_normal_state_ = true;
}

void NormalGeometry::state_changed(bool maximized, bool fullscreen, bool iconified) {
    awaiting_state_ = false;
    iconified_ = iconified;
    const bool was_large = large_;
    large_ = maximized || fullscreen;
    if (was_large && !large_) taken_since_normal_state_ = false;
}

}  // namespace kiln::core
