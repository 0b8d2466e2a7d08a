#!/usr/bin/python3
"""Draws the four tray icons and writes them as ICO files whose images are PNG-encoded.

Run with Debian's python3 and python3-pil:  /usr/bin/python3 tools/icons/gen_icons.py
The output in src/resources/icons/ is committed; the build does not run this.
"""
import io
import os
import struct
import sys

from PIL import Image, ImageDraw

BLUE = (0x3B, 0x82, 0xF6, 255)
GREY = (0x6B, 0x72, 0x80, 255)
RED = (0xDC, 0x26, 0x26, 255)
WHITE = (255, 255, 255, 255)
BLACK = (0, 0, 0, 255)
DARK = (0x0F, 0x17, 0x2A, 255)
# Drawn this many times larger, then reduced, for smooth edges.
SS = 8


def png_bytes(img):
    buf = io.BytesIO()
    img.save(buf, format="PNG", optimize=True)
    return buf.getvalue()


def ico(images):
    """An ICO container; each directory entry points at PNG bytes (Vista and later read these)."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for img in images:
        data = png_bytes(img)
        w, h = img.size
        # 0 in the width/height bytes means 256.
        entries += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


def status_icon(colour, motif):
    """32 px, transparent: a 28 px disc with a white motif in its middle."""
    size = 32 * SS
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    c = size / 2
    r = 14 * SS
    d.ellipse((c - r, c - r, c + r, c + r), fill=colour)
    motif(d, c)
    return img.resize((32, 32), Image.LANCZOS)


def ring_motif(colour):
    def draw(d, c):
        ro, ri = 7 * SS, 5 * SS
        d.ellipse((c - ro, c - ro, c + ro, c + ro), fill=WHITE)
        d.ellipse((c - ri, c - ri, c + ri, c + ri), fill=colour)
    return draw


def cut_square(d, c):
    # 8 px square whose corners are cut off by 1.5 px.
    h, k = 4 * SS, 1.5 * SS
    pts = [(c - h + k, c - h), (c + h - k, c - h), (c + h, c - h + k), (c + h, c + h - k),
           (c + h - k, c + h), (c - h + k, c + h), (c - h, c + h - k), (c - h, c - h + k)]
    d.polygon(pts, fill=WHITE)


def square(d, c):
    h = 5.5 * SS
    d.rectangle((c - h, c - h, c + h, c + h), fill=WHITE)


def start_icon(px):
    """Opaque: a blue shield with a dark keyhole on black, above a two-colour wordmark."""
    size = px * SS
    img = Image.new("RGBA", (size, size), BLACK)
    d = ImageDraw.Draw(img)
    u = size / 32.0  # drawing unit: one pixel of the 32 px icon
    # Shield: flat top with rounded shoulders, sides curving to a point.
    cx, top, bottom, half = 16 * u, 1.5 * u, 22 * u, 9 * u
    shield = [(cx - half, top + 2 * u), (cx - half + 2 * u, top), (cx + half - 2 * u, top), (cx + half, top + 2 * u),
              (cx + half, top + 9 * u), (cx + half - 1.5 * u, top + 14 * u), (cx, bottom),
              (cx - half + 1.5 * u, top + 14 * u), (cx - half, top + 9 * u)]
    d.polygon(shield, fill=BLUE)
    # Keyhole: a round head over a tapered slot.
    kr, ky = 2.6 * u, 8.5 * u
    d.ellipse((cx - kr, ky - kr, cx + kr, ky + kr), fill=DARK)
    d.polygon([(cx - 1.2 * u, ky), (cx + 1.2 * u, ky), (cx + 2 * u, 15.5 * u), (cx - 2 * u, 15.5 * u)], fill=DARK)
    wordmark(d, u, 24.5 * u)
    return img.resize((px, px), Image.LANCZOS)


# A 3x5 block lettering of the wordmark: "Tav" in white, "rin" in blue.
GLYPHS = {
    "T": ["###", ".#.", ".#.", ".#.", ".#."],
    "a": ["...", "##.", "..#", "###", "###"],
    "v": ["...", "#.#", "#.#", "#.#", ".#."],
    "r": ["...", "#.#", "##.", "#..", "#.."],
    "i": [".#.", "...", ".#.", ".#.", ".#."],
    "n": ["...", "##.", "#.#", "#.#", "#.#"],
}


def wordmark(d, u, top):
    text = "Tavrin"
    gw, gap = 3, 1
    cell = 30.0 / (len(text) * (gw + gap) - gap)  # fit the word in 30 of 32 units
    x = 1 * u
    for i, ch in enumerate(text):
        colour = WHITE if i < 3 else BLUE
        for row, line in enumerate(GLYPHS[ch]):
            for col, bit in enumerate(line):
                if bit == "#":
                    x0 = x + col * cell * u
                    y0 = top + row * cell * u
                    d.rectangle((x0, y0, x0 + cell * u - 1, y0 + cell * u - 1), fill=colour)
        x += (gw + gap) * cell * u


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "src", "resources", "icons")
    os.makedirs(out, exist_ok=True)
    files = {
        "start.ico": [start_icon(16), start_icon(24), start_icon(32)],
        "none.ico": [status_icon(GREY, ring_motif(GREY))],
        "focus.ico": [status_icon(BLUE, cut_square)],
        "secure.ico": [status_icon(RED, square)],
    }
    for name, images in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(ico(images))


if __name__ == "__main__":
    main()
