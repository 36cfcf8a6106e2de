#!/usr/bin/env python3
"""The package's icons: the files the manifest names at each listed scale, 8-bit RGBA PNG
(colour type 6), not interlaced, only IHDR/IDAT/IEND, a fully transparent background, each
@1x a byte copy of its plain twin, and exactly what dev/icons/draw_icons.py draws.
    icons_test.py PLUGIN_DIR DRAW_SCRIPT"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib


def chunks(data):
    at = 8
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        crc, = struct.unpack(">I", data[at + 8 + n:at + 12 + n])
        yield kind, body, crc == (zlib.crc32(kind + body) & 0xFFFFFFFF)
        at += 12 + n


def pixels(data):
    parts = list(chunks(data))
    w, h = struct.unpack(">II", parts[0][1][:8])
    raw = zlib.decompress(b"".join(b for k, b, _ in parts if k == b"IDAT"))
    stride = w * 4
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(h):
        f = raw[at]
        line = bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        rows.append(bytes(line))
        prev = line
    return w, h, rows


def main():
    plugin, draw = sys.argv[1:3]
    problems = []
    manifest = json.load(open(os.path.join(plugin, "manifest.json"), encoding="utf-8"))
    icons = [(i, "panel") for e in manifest["entrypoints"] for i in e.get("icons", [])]
    icons += [(i, "plug-in") for i in manifest["icons"]]
    expected_sizes = {"panel": 23, "plug-in": 48}
    for icon, kind in icons:
        base, ext = os.path.splitext(icon["path"])
        if icon["width"] != expected_sizes[kind] or icon["height"] != expected_sizes[kind]:
            problems.append("%s icon is %sx%s" % (kind, icon["width"], icon["height"]))
        plain = open(os.path.join(plugin, icon["path"]), "rb").read()
        for scale in icon["scale"]:
            name = "%s@%dx%s" % (base, scale, ext)
            data = open(os.path.join(plugin, name), "rb").read()
            if scale == 1 and data != plain:
                problems.append("%s differs from %s" % (name, icon["path"]))
            if data[:8] != b"\x89PNG\r\n\x1a\n":
                problems.append("%s is not a PNG" % name)
                continue
            parts = list(chunks(data))
            kinds = [k for k, _, _ in parts]
            if kinds[0] != b"IHDR" or kinds[-1] != b"IEND" or set(kinds) != {b"IHDR", b"IDAT", b"IEND"}:
                problems.append("%s chunks %r" % (name, kinds))
            if not all(ok for _, _, ok in parts):
                problems.append("%s has a bad chunk CRC" % name)
            w, h, depth, colour, comp, filt, interlace = struct.unpack(">IIBBBBB", parts[0][1])
            size = icon["width"] * scale
            if (w, h, depth, colour, interlace) != (size, size, 8, 6, 0):
                problems.append("%s header %r" % (name, (w, h, depth, colour, interlace)))
                continue
            _, _, rows = pixels(data)
            corners = [rows[y][x * 4 + 3] for y in (0, h - 1) for x in (0, w - 1)]
            if any(corners):
                problems.append("%s background is not transparent" % name)
            if not any(rows[h // 2][x * 4 + 3] for x in range(w)):
                problems.append("%s draws nothing across its middle" % name)
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([sys.executable, draw, out], check=True, stdout=subprocess.DEVNULL)
        for name in sorted(os.listdir(out)):
            if open(os.path.join(out, name), "rb").read() != open(os.path.join(plugin, "icons", name), "rb").read():
                problems.append("icons/%s is not what the drawing script makes" % name)
    for p in problems:
        print("FAIL: " + p)
    print("icons: %s" % ("ok" if not problems else "%d problems" % len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
