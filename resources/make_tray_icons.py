#!/usr/bin/env python3
"""Draws the eight 32x32 tray icons (resources/tray_*.png).

Plain files without "_dark" have light artwork for a dark panel; "_dark"
files have dark artwork for a light panel. Idle: a microphone outline;
recording: a red dot; transcribing: three dots; warning: the idle outline
with an orange mark."""
import math
import os
import struct
import zlib

SIZE = 32


def png(path, pixels):
    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in pixels)

    def chunk(tag, data):
        c = tag + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def canvas():
    return [[(0, 0, 0, 0) for _ in range(SIZE)] for _ in range(SIZE)]


def disc(img, cx, cy, r, color, ring=None):
    for y in range(SIZE):
        for x in range(SIZE):
            d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
            inside = d <= r if ring is None else (r - ring) <= d <= r
            if inside:
                img[y][x] = color


def rect(img, x0, y0, x1, y1, color):
    for y in range(y0, y1):
        for x in range(x0, x1):
            img[y][x] = color


def microphone(img, color):
    # capsule
    disc(img, 16, 9, 5, color, ring=2)
    disc(img, 16, 15, 5, color, ring=2)
    rect(img, 11, 9, 13, 16, color)
    rect(img, 19, 9, 21, 16, color)
    # stand
    rect(img, 15, 22, 17, 27, color)
    rect(img, 11, 27, 21, 29, color)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for dark in (False, True):
        ink = (40, 40, 40, 255) if dark else (235, 235, 235, 255)
        suffix = "_dark" if dark else ""
        img = canvas()
        microphone(img, ink)
        png(os.path.join(here, f"tray_idle{suffix}.png"), img)

        img = canvas()
        microphone(img, ink)
        disc(img, 25, 25, 6, (240, 140, 0, 255))
        rect(img, 24, 21, 26, 26, (255, 255, 255, 255))
        rect(img, 24, 27, 26, 29, (255, 255, 255, 255))
        png(os.path.join(here, f"tray_idle_warning{suffix}.png"), img)

        img = canvas()
        disc(img, 16, 16, 11, (220, 40, 40, 255))
        disc(img, 16, 16, 14, ink, ring=1.5)
        png(os.path.join(here, f"tray_recording{suffix}.png"), img)

        img = canvas()
        for cx in (7, 16, 25):
            disc(img, cx, 16, 3.5, (60, 140, 230, 255) if not dark else (20, 90, 190, 255))
        png(os.path.join(here, f"tray_transcribing{suffix}.png"), img)


if __name__ == "__main__":
    main()
