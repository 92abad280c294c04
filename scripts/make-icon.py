#!/usr/bin/env python3
"""Draws the updater's icon: the 48x48 window icon as a Windows ICO file,
and the desktop's themed icons, the same picture as PNG files at the usual
sizes and as SVG.

The picture: a rounded blue tile with a white upward arrow over a bar,
the usual sign for "install the newer version".
Usage: make-icon.py OUT.ico
       make-icon.py --hicolor THEME_DIR NAME
"""
import os
import struct
import sys
import zlib

SIZE = 48
# The sizes desktops ask the hicolor theme for, in panels, docks and
# window switchers.
THEMED_SIZES = (16, 24, 32, 48, 64, 128, 256)


def colour_at(cx, cy):
    """Returns (r, g, b, a) at the point (cx, cy) of the 48x48 picture."""
    # rounded square tile, corner radius 9
    r = 9.0
    dx = max(r - cx, 0.0, cx - (SIZE - r))
    dy = max(r - cy, 0.0, cy - (SIZE - r))
    if dx * dx + dy * dy > r * r:
        return (0, 0, 0, 0)
    white = (255, 255, 255, 255)
    # arrow head: triangle with its tip at (24, 8), base from (12, 22) to (36, 22)
    if 8 <= cy <= 22 and abs(cx - 24) <= (cy - 8) * 12 / 14:
        return white
    # arrow shaft
    if 22 <= cy <= 32 and abs(cx - 24) <= 4.5:
        return white
    # the ground bar
    if 36 <= cy <= 40 and 12 <= cx <= 36:
        return white
    shade = int(40 * cy / SIZE)
    return (40 + shade, 110 + shade, 200, 255)


def pixel(x, y):
    """Returns (r, g, b, a) for the pixel centre (x + .5, y + .5)."""
    return colour_at(x + 0.5, y + 0.5)


def ico_bytes():
    # 32-bit BGRA bitmap, bottom-up, followed by a 1-bit AND mask
    rows = []
    for y in reversed(range(SIZE)):
        row = bytearray()
        for x in range(SIZE):
            r, g, b, a = pixel(x, y)
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    xor = b"".join(rows)
    mask_row_bytes = ((SIZE + 31) // 32) * 4
    mask = bytearray()
    for y in reversed(range(SIZE)):
        bits = bytearray(mask_row_bytes)
        for x in range(SIZE):
            if pixel(x, y)[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0,
                         len(xor) + len(mask), 0, 0, 0, 0)
    image = header + xor + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


def drawn_pixel(x, y, size, samples=4):
    """The picture drawn at size x size: 4x4 samples a pixel, so that the
    edges of the larger sizes are smooth rather than stepped."""
    scale = SIZE / size
    total = [0, 0, 0, 0]
    for i in range(samples):
        for j in range(samples):
            r, g, b, a = colour_at((x + (i + 0.5) / samples) * scale,
                                   (y + (j + 0.5) / samples) * scale)
            total[0] += r * a
            total[1] += g * a
            total[2] += b * a
            total[3] += a
    if total[3] == 0:
        return (0, 0, 0, 0)
    n = samples * samples
    return tuple(round(c / total[3]) for c in total[:3]) + (round(total[3] / n),)


def png_bytes(size):
    # 8-bit RGBA, each row without a filter; no time stamp or text chunk,
    # so that the same picture gives the same bytes.
    raw = bytearray()
    for y in range(size):
        raw.append(0)
        for x in range(size):
            raw += bytes(drawn_pixel(x, y, size))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def svg_text():
    return """<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="0 0 48 48">
  <defs>
    <linearGradient id="tile" x1="0" y1="0" x2="0" y2="48" gradientUnits="userSpaceOnUse">
      <stop offset="0" stop-color="#286ec8"/>
      <stop offset="1" stop-color="#5096c8"/>
    </linearGradient>
  </defs>
  <rect width="48" height="48" rx="9" ry="9" fill="url(#tile)"/>
  <g fill="#ffffff">
    <polygon points="24,8 36,22 12,22"/>
    <rect x="19.5" y="21.5" width="9" height="10.5"/>
    <rect x="12" y="36" width="24" height="4"/>
  </g>
</svg>
"""


def write_hicolor(theme_dir, name):
    for size in THEMED_SIZES:
        folder = os.path.join(theme_dir, "%dx%d" % (size, size), "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + ".png"), "wb") as f:
            f.write(png_bytes(size))
    folder = os.path.join(theme_dir, "scalable", "apps")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name + ".svg"), "w", encoding="ascii") as f:
        f.write(svg_text())


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--hicolor":
        write_hicolor(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 2 and not sys.argv[1].startswith("-"):
        with open(sys.argv[1], "wb") as f:
            f.write(ico_bytes())
    else:
        sys.exit("usage: make-icon.py OUT.ico\n"
                 "       make-icon.py --hicolor THEME_DIR NAME")
