#!/usr/bin/env python3
"""Decodes a PNG at build time into a C++ source that holds its pixels.

    python3 embed_picture.py INPUT.png OUTPUT.cpp NAME

OUTPUT defines `NAME_width` and `NAME_height` (ints), `NAME_rgb` (three bytes
a pixel, rows top to bottom) and `NAME_alpha` (one byte a pixel), the layout
wxImage keeps, so that the program shows the picture without decoding it.
As the toolkit's own PNG reader does, a picture whose every pixel is opaque
has no alpha channel: `NAME_has_alpha` is then false and `NAME_alpha` empty.
Reads 8-bit RGB and RGBA pictures without interlacing (what
launcher/artwork/make_background.py writes); anything else, or a damaged
file, stops the build with a message. Standard library only.
"""
import os
import struct
import sys
import zlib


def fail(message):
    sys.exit(f"embed_picture.py: {sys.argv[1]}: {message}")


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("not a PNG file")
    at, header, idat = 8, None, bytearray()
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if len(body) != length or zlib.crc32(kind + body) != struct.unpack(
                ">I", data[at + 8 + length:at + 12 + length])[0]:
            fail(f"damaged {kind!r} chunk")
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        at += 12 + length
    if header is None:
        fail("no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        fail("only 8-bit RGB or RGBA without interlacing is read")
    channels = 4 if colour == 6 else 3
    stride = width * channels
    raw = zlib.decompress(bytes(idat))
    if len(raw) != height * (stride + 1):
        fail("the pixel data has the wrong size")
    pixels = bytearray(height * stride)
    previous = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = previous[x]
            c = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                line[x] = (line[x] + paeth(a, b, c)) & 255
            elif kind != 0:
                fail(f"unknown row filter {kind}")
        pixels[y * stride:(y + 1) * stride] = line
        previous = line
    rgb = bytearray()
    alpha = bytearray()
    for i in range(0, len(pixels), channels):
        rgb += pixels[i:i + 3]
        alpha.append(pixels[i + 3] if channels == 4 else 255)
    return width, height, bytes(rgb), bytes(alpha)


def literal(data):
    """The bytes as adjacent string literals of 32 bytes a line."""
    lines = ['    ""'] if not data else []
    for i in range(0, len(data), 32):
        lines.append('    "' + "".join(f"\\{b:03o}" for b in data[i:i + 32]) + '"')
    return "\n".join(lines)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: embed_picture.py INPUT.png OUTPUT.cpp NAME")
    source, output, name = sys.argv[1:]
    with open(source, "rb") as f:
        width, height, rgb, alpha = decode(f.read())
    has_alpha = any(a != 255 for a in alpha)
    if not has_alpha:
        alpha = b""
    text = (f"// Generated from {source} at build time; do not edit.\n"
            f"extern const int {name}_width = {width};\n"
            f"extern const int {name}_height = {height};\n"
            f"extern const bool {name}_has_alpha = {'true' if has_alpha else 'false'};\n"
            f"// The string literals end in a NUL that is not part of the pixels.\n"
            f"extern const unsigned char {name}_rgb[{len(rgb) + 1}] =\n{literal(rgb)};\n"
            f"extern const unsigned char {name}_alpha[{len(alpha) + 1}] =\n{literal(alpha)};\n")
    with open(output + ".tmp", "w") as f:
        f.write(text)
    os.replace(output + ".tmp", output)


if __name__ == "__main__":
    main()
