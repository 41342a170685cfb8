#!/usr/bin/env python3
"""Draws the programs' icon (a blue tile with a white Z) as one .ico file of nine 32-bit images."""
import struct
import sys

SIZES = [16, 20, 24, 32, 40, 48, 64, 96, 256]


def pixel(x, y, n):
    # Coordinates in 0..1; a rounded tile with a Z of three strokes.
    u, v = (x + 0.5) / n, (y + 0.5) / n
    r = 0.18
    cx, cy = min(max(u, r), 1 - r), min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    w = 0.13
    top = 0.22 <= v <= 0.22 + w and 0.22 <= u <= 0.78
    bottom = 0.78 - w <= v <= 0.78 and 0.22 <= u <= 0.78
    # Diagonal from the top stroke's right end to the bottom stroke's left end.
    d = abs((u - 0.78) + (v - 0.22 - w) * ((0.78 - 0.22) / (0.78 - w - 0.22 - w))) * 0.7
    diagonal = 0.22 + w <= v <= 0.78 - w and d <= w * 0.75
    if top or bottom or diagonal:
        return (255, 255, 255, 255)
    return (0xC8, 0x6A, 0x1E, 255)  # BGR: a deep blue


def dib(n):
    header = struct.pack("<IiiHHIIiiII", 40, n, n * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in range(n - 1, -1, -1):  # bottom-up
        rows.append(b"".join(bytes(pixel(x, y, n)) for x in range(n)))
    mask_row = b"\0" * (((n + 31) // 32) * 4)
    return header + b"".join(rows) + mask_row * n


def main(out):
    images = [dib(n) for n in SIZES]
    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, img in zip(SIZES, images):
        data += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    data += b"".join(images)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
