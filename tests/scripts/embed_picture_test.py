#!/usr/bin/env python3
"""cmake/embed_picture.py against pictures written here: every PNG row filter,
RGB and RGBA, translucent and opaque; and the files it must refuse.

Each picture is encoded by this test (a plain PNG writer with a chosen filter
per row), decoded by the script into C++ source, and the pixels are read back
from the source's string literals and compared with what was encoded.
"""
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import zlib

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "cmake", "embed_picture.py")


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def encode(width, height, channels, pixels, filters, depth=8, interlace=0):
    stride = width * channels
    raw = bytearray()
    previous = bytes(stride)
    for y in range(height):
        line = pixels[y * stride:(y + 1) * stride]
        kind = filters[y % len(filters)]
        raw.append(kind)
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = previous[x]
            c = previous[x - channels] if x >= channels else 0
            predictor = [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]
            raw.append((line[x] - predictor) & 255)
        previous = line
    colour = 6 if channels == 4 else 2
    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw)))
            + chunk(b"IEND", b""))


def rgb_2x2(raw):
    """A 2x2 RGB picture holding `raw` as its filtered pixel data."""
    header = struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


def unknown_filter():
    """Rows that name filter 5, which PNG does not have."""
    return rgb_2x2((b"\x05" + bytes(6)) * 2)


def short_data():
    return rgb_2x2(b"\x00" + bytes(6))


def run(png_bytes, directory):
    source = os.path.join(directory, "in.png")
    output = os.path.join(directory, "out.cpp")
    with open(source, "wb") as f:
        f.write(png_bytes)
    if os.path.exists(output):
        os.unlink(output)
    done = subprocess.run([sys.executable, SCRIPT, source, output, "picture"],
                          capture_output=True, text=True)
    text = open(output).read() if os.path.exists(output) else None
    return done.returncode, done.stderr, text


def array(text, name):
    """The bytes of the string literals that initialise `name`."""
    body = re.search(name + r"\[\d+\] =\n(.*?);\n", text, re.S).group(1)
    joined = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', body))
    return bytes(int(octal, 8) for octal in re.findall(r"\\([0-7]{3})", joined))


def value(text, name):
    return re.search(r"picture_" + name + r" = (\w+);", text).group(1)


def main():
    rng = random.Random(7)
    failures = []
    with tempfile.TemporaryDirectory() as directory:
        # Every filter on every row position, then a mix, for both layouts;
        # the random pixels make every predictor matter.
        cases = []
        for channels in (3, 4):
            for filters in ([0], [1], [2], [3], [4], [0, 1, 2, 3, 4]):
                cases.append((channels, filters, "translucent"))
        cases.append((4, [4, 2], "opaque"))
        for channels, filters, kind in cases:
            width, height = 13, 7
            pixels = bytearray(rng.randrange(256) for _ in range(width * height * channels))
            if channels == 4 and kind == "opaque":
                pixels[3::4] = bytes([255]) * (width * height)
            status, why, text = run(encode(width, height, channels, bytes(pixels), filters),
                                    directory)
            what = f"{channels} channels, filters {filters}, {kind}"
            if status != 0:
                failures.append(f"{what}: refused: {why}")
                continue
            rgb = bytes(b for i, b in enumerate(pixels) if channels == 3 or i % 4 != 3)
            has_alpha = channels == 4 and kind == "translucent"
            alpha = bytes(pixels[3::4]) if has_alpha else b""
            got = (value(text, "width"), value(text, "height"), value(text, "has_alpha"),
                   array(text, "picture_rgb"), array(text, "picture_alpha"))
            expected = (str(width), str(height), "true" if has_alpha else "false", rgb, alpha)
            if got != expected:
                failures.append(f"{what}: decoded differently")

        good = encode(4, 2, 4, bytes(range(32)), [0])
        broken_crc = bytearray(good)
        broken_crc[40] ^= 1  # inside the IDAT chunk's data
        refusals = [
            ("not a PNG", b"GIF89a" + good[6:], "not a PNG file"),
            ("a damaged chunk", bytes(broken_crc), "damaged"),
            ("16 bits a channel", encode(2, 2, 4, bytes(16), [0], depth=16), "only 8-bit"),
            ("interlaced", encode(2, 2, 4, bytes(16), [0], interlace=1), "only 8-bit"),
            ("an unknown row filter", unknown_filter(), "unknown row filter 5"),
            ("pixel data one row short", short_data(), "wrong size"),
        ]
        for what, data, message in refusals:
            status, why, text = run(data, directory)
            if status == 0 or message not in why or text is not None:
                failures.append(f"{what}: not refused as expected (status {status}: {why.strip()})")
    for failure in failures:
        print("FAIL", failure)
    print(f"{len(cases)} pictures decoded, {len(refusals)} refusals checked, "
          f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
