/*
 * Turns a group of PNG images into one RGBA icon of the requested size. Each image is decoded to
 * compare dimensions, the best fit gains an alpha channel and is scaled, and its rows are copied
 * into a tightly packed buffer. A single undecodable image fails the whole call.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "kiln/image.h"

namespace kiln {

IconSize standard_icon_size() { return {32, 32}; }

namespace {
// Holds one reference and drops it at the end of the scope. Hand it over by swapping the pointer:
// a copy would drop the same reference twice.
struct PixbufPtr {
    GdkPixbuf* p = nullptr;
    ~PixbufPtr() {
        if (p != nullptr) g_object_unref(p);
    }
};

// The caller owns the returned reference.
Result<GdkPixbuf*> decode(const EncodedImage& image) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return make_error("no PNG decoder is available");
    GError* error = nullptr;
    if (!gdk_pixbuf_loader_write(loader, image.data, image.size, &error) || !gdk_pixbuf_loader_close(loader, &error)) {
        std::string m = error != nullptr ? error->message : "undecodable image";
        g_clear_error(&error);
        // A loader has to be closed before its last reference goes, also after a failed write;
        // closing it again does nothing.
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        return make_error(m);
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader only lends its pixbuf, so a reference is taken before the loader is released.
    if (pixbuf != nullptr) g_object_ref(pixbuf);
    g_object_unref(loader);
    if (pixbuf == nullptr) return make_error("the image decoded to nothing");
    return pixbuf;
}
}  // namespace

Result<Image> load_icon(std::span<const EncodedImage> group, int width, int height) {
    if (group.empty()) return make_error("the icon group holds no image");
    if (width < 1 || height < 1) return make_error("invalid icon size");

    // Decode every image to learn its size, then keep the best fit.
    PixbufPtr best;
    for (const auto& image : group) {
        auto decoded = decode(image);
        if (!decoded) return decoded.error();
        PixbufPtr candidate{*decoded};
        const int w = gdk_pixbuf_get_width(candidate.p);
        const int h = gdk_pixbuf_get_height(candidate.p);
        bool better = false;
        if (best.p == nullptr) {
            better = true;
        } else {
            const int bw = gdk_pixbuf_get_width(best.p), bh = gdk_pixbuf_get_height(best.p);
            const bool fits = w >= width && h >= height;
            const bool best_fits = bw >= width && bh >= height;
            // The smallest image covering the size wins, else the largest. For 32x32 out of 16, 48
            // and 64: 48 replaces 16 because it covers the size, and 64 loses as 4096 is not below
            // 2304. For 128x128 none covers it, and 64 wins.
            if (fits && (!best_fits || w * h < bw * bh)) better = true;
            if (!fits && !best_fits && w * h > bw * bh) better = true;
        }
        // The previous best moves into candidate and is released when this round ends.
        if (better) std::swap(best.p, candidate.p);
    }

    // Makes a new pixbuf with four bytes per pixel, which the row copy below relies on.
    PixbufPtr with_alpha{gdk_pixbuf_add_alpha(best.p, FALSE, 0, 0, 0)};
    if (with_alpha.p == nullptr) return make_error("could not convert the icon to RGBA");
    PixbufPtr scaled{gdk_pixbuf_scale_simple(with_alpha.p, width, height, GDK_INTERP_BILINEAR)};
    if (scaled.p == nullptr) return make_error("could not scale the icon");

    Image out;
    out.width = width;
    out.height = height;
    out.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    // Source rows may be padded, so they are stepped by the stride, while the output has exactly
    // width * 4 bytes per row: 128 for a width of 32.
    const int stride = gdk_pixbuf_get_rowstride(scaled.p);
    const guchar* pixels = gdk_pixbuf_read_pixels(scaled.p);
    for (int y = 0; y < height; ++y)
        std::memcpy(out.rgba.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4,
                    pixels + static_cast<std::ptrdiff_t>(y) * stride, static_cast<std::size_t>(width) * 4);
    return out;
}

}  // namespace kiln
