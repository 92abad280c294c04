#!/usr/bin/env python3
"""Draws the updater's 48x48 window icon and writes it as a Windows ICO file.

The picture: a rounded blue tile with a white upward arrow over a bar,
the usual sign for "install the newer version". Usage: make-icon.py OUT.ico
"""
import struct
import sys

SIZE = 48


def pixel(x, y):
    """Returns (r, g, b, a) for the pixel centre (x + .5, y + .5)."""
    cx, cy = x + 0.5, y + 0.5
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


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make-icon.py OUT.ico")
    with open(sys.argv[1], "wb") as f:
        f.write(ico_bytes())
