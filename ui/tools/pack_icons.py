"""Packs rendered PNG icons into icon.icns, icon.ico and the raw default window icon.

Usage: pack_icons.py RENDER_DIR OUT_DIR   (RENDER_DIR holds icon-{16..1024}.png)
"""
import os
import struct
import sys
import zlib


def read_png_rgba(path):
    """Decodes an 8-bit RGBA, non-interlaced PNG as rsvg-convert writes it."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG")
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour != 6 or interlace != 0:
                raise ValueError(f"{path}: expected 8-bit RGBA without interlace")
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    stride = width * 4
    out = bytearray()
    prev = bytearray(stride)
    for row in range(height):
        start = row * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = prev[i]
            upleft = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                p = left + up - upleft
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - upleft)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else upleft)
                line[i] = (line[i] + pred) & 0xFF
        out += line
        prev = line
    return width, height, bytes(out)


def write_icns(render, out):
    # PNG-carrying icon types: 16, 32, 64, 128, 256, 512, 1024 pixels.
    types = [(b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128), (b"ic08", 256),
             (b"ic09", 512), (b"ic10", 1024)]
    body = b""
    for kind, size in types:
        png = open(os.path.join(render, f"icon-{size}.png"), "rb").read()
        body += kind + struct.pack(">I", len(png) + 8) + png
    with open(out, "wb") as f:
        f.write(b"icns" + struct.pack(">I", len(body) + 8) + body)


def write_ico(render, out):
    sizes = [16, 32, 64, 128, 256]
    pngs = [open(os.path.join(render, f"icon-{s}.png"), "rb").read() for s in sizes]
    header = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    entries = b""
    for size, png in zip(sizes, pngs):
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
    with open(out, "wb") as f:
        f.write(header + entries + b"".join(pngs))


def main(render, out_dir):
    write_icns(render, os.path.join(out_dir, "icon.icns"))
    write_ico(render, os.path.join(out_dir, "icon.ico"))
    width, height, rgba = read_png_rgba(os.path.join(render, "icon-32.png"))
    assert (width, height, len(rgba)) == (32, 32, 4096)
    with open(os.path.join(out_dir, "window-icon.rgba"), "wb") as f:
        f.write(rgba)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
