#!/usr/bin/env python3
"""Draws the application icon (a pen nib on a rounded square of warm paper)
and writes the PNG sizes the build embeds and the packages install.

Standard library only: shapes are signed distance functions, so every edge is
anti-aliased analytically at every size, and a small PNG writer (zlib +
struct) stores the result as 8-bit RGBA.

    tools/make-icons.py [--out DIR]      (default: icons/ beside tools/)
"""
import argparse
import math
import os
import struct
import sys
import zlib

# Warm paper, dark ink, a brass collar.
PAPER_TOP = (250, 241, 222)
PAPER_BOTTOM = (236, 217, 183)
PAPER_EDGE = (176, 137, 88)
INK = (46, 38, 52)
INK_LIGHT = (78, 66, 86)
BRASS = (196, 146, 64)
BRASS_LIGHT = (226, 184, 104)
SHADOW = (120, 86, 48)

OUTPUTS = [
    ("16x16.png", 16), ("24x24.png", 24), ("32x32.png", 32), ("48x48.png", 48),
    ("64x64.png", 64), ("128x128.png", 128), ("256x256.png", 256),
    ("128x128@2x.png", 256),
]


# ---------------------------------------------------------------- geometry

def sd_round_box(px, py, cx, cy, hw, hh, r):
    qx = abs(px - cx) - hw + r
    qy = abs(py - cy) - hh + r
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def sd_circle(px, py, cx, cy, r):
    return math.hypot(px - cx, py - cy) - r


def sd_segment(px, py, ax, ay, bx, by):
    pax, pay = px - ax, py - ay
    bax, bay = bx - ax, by - ay
    h = max(0.0, min(1.0, (pax * bax + pay * bay) / (bax * bax + bay * bay)))
    return math.hypot(pax - bax * h, pay - bay * h)


def sd_polygon(px, py, pts):
    """Exact signed distance to a closed polygon (negative inside)."""
    d = float("inf")
    inside = False
    n = len(pts)
    j = n - 1
    for i in range(n):
        ax, ay = pts[j]
        bx, by = pts[i]
        ex, ey = ax - bx, ay - by
        wx, wy = px - bx, py - by
        t = max(0.0, min(1.0, (wx * ex + wy * ey) / (ex * ex + ey * ey)))
        dx, dy = wx - ex * t, wy - ey * t
        dd = dx * dx + dy * dy
        if dd < d:
            d = dd
        if (by > py) != (ay > py):
            if px < (ax - bx) * (py - by) / (ay - by) + bx:
                inside = not inside
        j = i
    d = math.sqrt(d)
    return -d if inside else d


def cubic(p0, p1, p2, p3, steps):
    out = []
    for k in range(1, steps + 1):
        t = k / steps
        u = 1 - t
        out.append((u * u * u * p0[0] + 3 * u * u * t * p1[0] + 3 * u * t * t * p2[0] + t * t * t * p3[0],
                    u * u * u * p0[1] + 3 * u * u * t * p1[1] + 3 * u * t * t * p2[1] + t * t * t * p3[1]))
    return out


def nib_outline():
    """The nib upright (tip down) in unit coordinates, mirrored about x=0.5."""
    right = [(0.60, 0.12)]
    right += cubic((0.60, 0.12), (0.645, 0.18), (0.70, 0.31), (0.695, 0.44), 10)
    right += cubic((0.695, 0.44), (0.69, 0.60), (0.57, 0.76), (0.5, 0.90), 14)
    left = [(1.0 - x, y) for (x, y) in reversed(right[:-1])]
    return right + left


# ---------------------------------------------------------------- drawing

def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def coverage(d, px_size):
    # Distance in pixels to a 0..1 coverage over one pixel width.
    return max(0.0, min(1.0, 0.5 - d / px_size))


def render(size):
    px = 1.0 / size
    nib = nib_outline()
    # Rotate the nib 45 degrees so it writes towards the lower left; a sample
    # point is rotated back into the nib's upright frame.
    ang = math.radians(-45.0)
    ca, sa = math.cos(ang), math.sin(ang)
    cx, cy = 0.5, 0.52
    scale = 0.98
    # Small sizes get a wider slit and hole so they survive at one pixel.
    slit_hw = max(0.012, 0.55 * px)
    hole_r = max(0.042, 0.95 * px)
    border = max(px, 0.022)
    nib_bbox = (min(x for x, _ in nib), max(x for x, _ in nib), min(y for _, y in nib), max(y for _, y in nib))

    rows = []
    for j in range(size):
        y = (j + 0.5) * px
        row = bytearray()
        for i in range(size):
            x = (i + 0.5) * px
            r, g, b, a = 0.0, 0.0, 0.0, 0.0

            def over(col, alpha):
                nonlocal r, g, b, a
                if alpha <= 0.0:
                    return
                na = alpha + a * (1 - alpha)
                r = (col[0] * alpha + r * a * (1 - alpha)) / na
                g = (col[1] * alpha + g * a * (1 - alpha)) / na
                b = (col[2] * alpha + b * a * (1 - alpha)) / na
                a = na

            # Tile: soft shadow, edge, paper with a vertical warm gradient.
            d_tile = sd_round_box(x, y, 0.5, 0.5, 0.44, 0.44, 0.19)
            d_shadow = sd_round_box(x, y - 0.014, 0.5, 0.5, 0.44, 0.44, 0.19)
            over(SHADOW, 0.30 * coverage(d_shadow, max(px, 0.03)))
            over(PAPER_EDGE, coverage(d_tile, px))
            over(mix(PAPER_TOP, PAPER_BOTTOM, min(1.0, max(0.0, (y - 0.06) / 0.88))), coverage(d_tile + border, px))

            # Nib, in its own frame.
            ux = cx + ((x - cx) * ca - (y - cy) * sa) / scale
            uy = cy + ((x - cx) * sa + (y - cy) * ca) / scale - 0.02
            margin = 2 * px / scale
            if nib_bbox[0] - margin <= ux <= nib_bbox[1] + margin and nib_bbox[2] - margin <= uy <= nib_bbox[3] + margin:
                upx = px / scale
                d_body = sd_polygon(ux, uy, nib)
                d_hole = sd_circle(ux, uy, 0.5, 0.50, hole_r)
                d_slit = sd_segment(ux, uy, 0.5, 0.50, 0.5, 0.95) - slit_hw
                d_nib = max(d_body, -d_hole, -d_slit)
                over(INK, coverage(d_nib, upx))
                # A lighter left facet gives the nib its curve.
                over(INK_LIGHT, coverage(max(d_nib, ux - 0.5 + slit_hw), upx))
                # Brass collar across the top, with a lit left half.
                d_collar = max(d_body, uy - 0.27)
                over(BRASS, coverage(d_collar, upx))
                over(BRASS_LIGHT, coverage(max(d_collar, ux - 0.5), upx))
                # A thin ink line parts the collar from the nib.
                d_band = max(d_body, abs(uy - 0.27) - max(0.008, 0.35 * upx))
                over(INK, 0.8 * coverage(d_band, upx))

            row += bytes((int(round(r)), int(round(g)), int(round(b)), int(round(a * 255))))
        rows.append(bytes(row))
    return rows


# ---------------------------------------------------------------- PNG

def png_bytes(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=os.path.join(os.path.dirname(here), "icons"))
    args = ap.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    cache = {}
    for name, size in OUTPUTS:
        if size not in cache:
            cache[size] = png_bytes(size, render(size))
        path = os.path.join(args.out, name)
        write_atomic(path, cache[size])
        print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
