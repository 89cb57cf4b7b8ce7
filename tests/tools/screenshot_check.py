"""Checks a screenshot of the report (PNG, 8-bit RGB or RGBA, as Chromium
writes it): many grey levels and red keypoint marks (a picture is drawn),
exactly two bands of flagged-row pink, and the no-script note's yellow
present or absent as the second argument says. Standard library only.

    screenshot_check.py SHOT.png present|absent
"""
import struct
import sys
import zlib

NOTE = (0xFF, 0xF3, 0xC4)
FLAGGED = (0xFD, 0xE8, 0xE8)


def decode(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, chunks = 8, []
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunks.append((kind, data[pos + 8:pos + 8 + n]))
        pos += 12 + n
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", dict(chunks)[b"IHDR"])
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError(f"unexpected PNG kind: depth {depth}, colour {colour}, interlace {interlace}")
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(c for k, c in chunks if k == b"IDAT"))
    stride = width * bpp
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, bpp)])
        prev = line
    return rows


def main():
    rows = decode(sys.argv[1])
    greys, red, note, bands, in_band = set(), 0, 0, 0, False
    for row in rows:
        pink = 0
        for r, g, b in row:
            if r == g == b and 10 < r < 245:
                greys.add(r)
            if r > 200 and g < 80 and b < 80:
                red += 1
            note += (r, g, b) == NOTE
            pink += (r, g, b) == FLAGGED
        if pink >= 50 and not in_band:
            bands += 1
        in_band = pink >= 50
    problems = []
    if len(greys) < 100:
        problems.append(f"only {len(greys)} grey levels: no picture drawn")
    if red < 50:
        problems.append(f"only {red} red pixels: no keypoint marks")
    if bands != 2:
        problems.append(f"{bands} flagged rows instead of 2")
    if (note > 500) != (sys.argv[2] == "present"):
        problems.append(f"the no-script note is not {sys.argv[2]}")
    print("; ".join(problems) if problems else f"{len(greys)} grey levels, {red} red pixels, {bands} flagged rows")
    return 1 if problems else 0


sys.exit(main())
