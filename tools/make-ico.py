#!/usr/bin/env python3
"""Packs square 32-bit RGBA PNG images into one Windows .ico file whose
entries stay PNG-compressed (as Windows Vista and later read them).

    tools/make-ico.py --out app.ico icons/16x16.png icons/24x24.png ...

The output depends only on the inputs and their order, so the build can make
it again at any time; nothing binary is kept in the repository.
"""
import argparse
import os
import struct
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
ICONDIR = struct.Struct("<HHH")            # reserved, type (1 = icon), count
ICONDIRENTRY = struct.Struct("<BBBBHHII")  # width, height, colours, reserved, planes, bits, size, offset


class IcoError(Exception):
    pass


def png_size(data, name):
    """(width, height) of an 8-bit RGBA PNG; anything else is refused, since
    the icon group promises 32-bit images."""
    if len(data) < 33 or not data.startswith(PNG_SIGNATURE) or data[12:16] != b"IHDR":
        raise IcoError(f"{name}: not a PNG image")
    width, height, depth, colour_type = struct.unpack(">IIBB", data[16:26])
    if (depth, colour_type) != (8, 6):
        raise IcoError(f"{name}: not 8-bit RGBA (bit depth {depth}, colour type {colour_type})")
    if width != height or not 1 <= width <= 256:
        raise IcoError(f"{name}: {width}x{height} is not a square icon of 1 to 256 pixels")
    return width, height


def build_ico(images):
    """images: [(name, png bytes)] -> the .ico bytes."""
    if not images:
        raise IcoError("no images")
    if len(images) > 0xFFFF:
        raise IcoError("too many images")
    seen = set()
    entries = []
    offset = ICONDIR.size + ICONDIRENTRY.size * len(images)
    for name, data in images:
        width, height = png_size(data, name)
        if width in seen:
            raise IcoError(f"{name}: a second image of {width} pixels")
        seen.add(width)
        # 256 is written as 0 in the one-byte size fields.
        entries.append(ICONDIRENTRY.pack(width % 256, height % 256, 0, 0, 1, 32, len(data), offset))
        offset += len(data)
    return ICONDIR.pack(0, 1, len(images)) + b"".join(entries) + b"".join(data for _, data in images)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("png", nargs="+")
    args = ap.parse_args(argv)
    try:
        images = []
        for path in args.png:
            with open(path, "rb") as f:
                images.append((path, f.read()))
        ico = build_ico(images)
    except (OSError, IcoError) as e:
        print(f"make-ico: {e}", file=sys.stderr)
        return 1
    tmp = args.out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(ico)
    os.replace(tmp, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
