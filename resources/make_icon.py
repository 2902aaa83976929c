#!/usr/bin/env python3
"""Draws the Tavik program icon: a tablet in portrait with two rotation arrows.

Writes resources/tavik.ico with 16, 32 and 48 pixel images (32-bit BGRA plus
the 1-bit AND mask that older shells read), and resources/tavik_compressed.ico
with the same images as PNG, which Windows reads since Vista: a quarter of the
size, for the recorder, which must stay within 64 KiB. The build uses the
committed files; run this script by hand after changing the drawing and commit
them.

    python3 resources/make_icon.py [--preview preview.png]

Only the standard library is used; the output is byte-for-byte reproducible.
"""

import argparse
import math
import os
import struct
import zlib

SIZES = (16, 32, 48)
SUPERSAMPLE = 6  # samples per pixel along each axis

# Colours as (r, g, b).
BODY = (0x2B, 0x30, 0x38)
BODY_EDGE = (0x55, 0x5D, 0x6A)
SCREEN_TOP = (0x4F, 0xA3, 0xF0)
SCREEN_BOTTOM = (0x1C, 0x5C, 0xB4)
BUTTON = (0xC8, 0xCE, 0xD6)
ARROW = (0xF2, 0x8C, 0x28)
ARROW_EDGE = (0x8A, 0x45, 0x08)


def rounded_box_distance(x, y, cx, cy, half_w, half_h, radius):
    """Signed distance from (x, y) to a rounded rectangle; negative inside."""
    qx = abs(x - cx) - (half_w - radius)
    qy = abs(y - cy) - (half_h - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def angle_between(angle, start, end):
    """True when angle (radians) lies on the counter-clockwise sweep start..end."""
    sweep = (end - start) % (2 * math.pi)
    offset = (angle - start) % (2 * math.pi)
    return offset <= sweep


def in_triangle(px, py, a, b, c):
    def cross(o, p, q):
        return (p[0] - o[0]) * (q[1] - o[1]) - (p[1] - o[1]) * (q[0] - o[0])
    p = (px, py)
    d1, d2, d3 = cross(a, b, p), cross(b, c, p), cross(c, a, p)
    has_neg = d1 < 0 or d2 < 0 or d3 < 0
    has_pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (has_neg and has_pos)


class Arrow:
    """A circular arc around the icon centre ending in an arrow head.

    Angles are mathematical (counter-clockwise, y up); the arrow runs clockwise,
    from start_deg down to end_deg, and the head sits at end_deg.
    """

    def __init__(self, start_deg, end_deg, radius, width, head):
        self.radius = radius
        self.width = width
        # Stored counter-clockwise: from the head end to the tail end.
        self.arc_from = math.radians(end_deg)
        self.arc_to = math.radians(start_deg)
        tip_angle = math.radians(end_deg) - head / radius
        base = math.radians(end_deg)
        # Base of the head across the arc, tip further along the circle clockwise.
        inner = radius - head * 0.75
        outer = radius + head * 0.75
        self.head = (
            (0.5 + inner * math.cos(base), 0.5 - inner * math.sin(base)),
            (0.5 + outer * math.cos(base), 0.5 - outer * math.sin(base)),
            (0.5 + radius * math.cos(tip_angle), 0.5 - radius * math.sin(tip_angle)),
        )

    def covers(self, x, y, grow=0.0):
        dx, dy = x - 0.5, 0.5 - y
        distance = math.hypot(dx, dy)
        angle = math.atan2(dy, dx)
        if abs(distance - self.radius) <= self.width / 2 + grow and \
                angle_between(angle, self.arc_from, self.arc_to):
            return True
        if grow == 0.0:
            return in_triangle(x, y, *self.head)
        # Grown head: test the point and its neighbours at distance `grow`.
        for ox, oy in ((0, 0), (grow, 0), (-grow, 0), (0, grow), (0, -grow)):
            if in_triangle(x + ox, y + oy, *self.head):
                return True
        return False


def snap(value, size, minimum_pixels=0):
    """Rounds a length in unit coordinates to whole pixels of an image of `size`."""
    return max(round(value * size), minimum_pixels) / size


class Geometry:
    """Shapes of one image size, with the tablet's edges on pixel boundaries."""

    def __init__(self, size):
        px = 1.0 / size
        self.px = px
        self.body_half_w = snap(0.23, size)
        self.body_half_h = snap(0.34, size)
        self.body_radius = max(0.07, 1.2 * px)
        self.body_rim = px if size < 40 else snap(0.03, size)
        inset = snap(0.06, size, 1)
        chin = snap(0.14, size, 2)
        left, top = 0.5 - self.body_half_w + inset, 0.5 - self.body_half_h + inset
        right, bottom = 0.5 + self.body_half_w - inset, 0.5 + self.body_half_h - chin
        self.screen = ((left + right) / 2, (top + bottom) / 2, (right - left) / 2, (bottom - top) / 2)
        self.button = (0.5, (bottom + 0.5 + self.body_half_h) / 2, max(0.035, 0.6 * px))
        width = max(0.085, 2.0 * px)
        head = max(0.15, 3.5 * px)
        # Small images get no rim on the arrows: at 16 pixels it only blurs them.
        self.arrow_rim = 0.0 if size < 24 else max(0.6 * px, 0.012)
        radius = 0.5 - width / 2 - self.arrow_rim - head * 0.35
        self.arrows = (
            Arrow(start_deg=95, end_deg=25, radius=radius, width=width, head=head),
            Arrow(start_deg=275, end_deg=205, radius=radius, width=width, head=head),
        )


def sample_colour(x, y, g):
    """Colour and opacity at one sample point in unit coordinates."""
    colour, alpha = None, 0.0

    # Tablet body in portrait, with a screen and a home button below it.
    body = rounded_box_distance(x, y, 0.5, 0.5, g.body_half_w, g.body_half_h, g.body_radius)
    if body <= 0:
        colour = BODY_EDGE if body > -g.body_rim else BODY
        alpha = 1.0
        cx, cy, hw, hh = g.screen
        if rounded_box_distance(x, y, cx, cy, hw, hh, 0.3 * g.px) <= 0:
            t = min(max((y - (cy - hh)) / (2 * hh), 0.0), 1.0)
            colour = tuple(round(a + (b - a) * t) for a, b in zip(SCREEN_TOP, SCREEN_BOTTOM))
        elif math.hypot(x - g.button[0], y - g.button[1]) <= g.button[2]:
            colour = BUTTON

    # Rotation arrows on top, with a dark rim so they read on any background.
    for arrow in g.arrows:
        if arrow.covers(x, y):
            return ARROW, 1.0
        if g.arrow_rim and arrow.covers(x, y, grow=g.arrow_rim):
            return ARROW_EDGE, 1.0
    return colour, alpha


def render(size):
    """Returns rows of (r, g, b, a) tuples, top row first."""
    geometry = Geometry(size)
    rows = []
    n = SUPERSAMPLE
    for j in range(size):
        row = []
        for i in range(size):
            acc_r = acc_g = acc_b = acc_a = 0.0
            for sj in range(n):
                for si in range(n):
                    x = (i + (si + 0.5) / n) / size
                    y = (j + (sj + 0.5) / n) / size
                    colour, alpha = sample_colour(x, y, geometry)
                    if alpha:
                        acc_r += colour[0] * alpha
                        acc_g += colour[1] * alpha
                        acc_b += colour[2] * alpha
                        acc_a += alpha
            coverage = acc_a / (n * n)
            if coverage <= 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((round(acc_r / acc_a), round(acc_g / acc_a),
                            round(acc_b / acc_a), round(coverage * 255)))
        rows.append(row)
    return rows


def icon_image(rows):
    """One icon image: BITMAPINFOHEADER, BGRA rows bottom-up, AND mask bottom-up."""
    size = len(rows)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            colour += bytes((b, g, r, a)) if a else b'\0\0\0\0'
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for i, (_, _, _, a) in enumerate(row):
            if a == 0:  # only fully clear pixels, so legacy XOR drawing leaves no fringe
                line[i // 8] |= 0x80 >> (i % 8)
        mask += line
    return header + bytes(colour) + bytes(mask)


def ico_file(images):
    """Assembles an .ico file from (size, image bytes) pairs."""
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    directory, data = b'', b''
    for size, image in images:
        directory += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32,
                                 len(image), offset + len(data))
        data += image
    return out + directory + data


def png_rgba(rows):
    """One icon image as a PNG with its alpha channel, as Vista and later read it in an icon."""
    size = len(rows)
    raw = bytearray()
    for row in rows:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes((r, g, b, a)) if a else b'\0\0\0\0'

    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + \
            struct.pack('>I', zlib.crc32(kind + body) & 0xFFFFFFFF)
    return b'\x89PNG\r\n\x1a\n' + \
        chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)) + \
        chunk(b'IDAT', zlib.compress(bytes(raw), 9)) + chunk(b'IEND', b'')


def png_file(rows, scale):
    """A PNG of the image enlarged by `scale`, on a checkerboard, for looking at."""
    size = len(rows)
    raw = bytearray()
    for j in range(size * scale):
        raw.append(0)
        for i in range(size * scale):
            r, g, b, a = rows[j // scale][i // scale]
            check = 0xE0 if ((i // 8) + (j // 8)) % 2 else 0xB0
            mix = a / 255.0
            raw += bytes(round(c * mix + check * (1 - mix)) for c in (r, g, b))

    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + \
            struct.pack('>I', zlib.crc32(kind + body) & 0xFFFFFFFF)
    width = height = size * scale
    return b'\x89PNG\r\n\x1a\n' + \
        chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) + \
        chunk(b'IDAT', zlib.compress(bytes(raw), 9)) + chunk(b'IEND', b'')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--output', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), 'tavik.ico'))
    parser.add_argument('--compressed-output',
                        default=os.path.join(os.path.dirname(os.path.abspath(__file__)), 'tavik_compressed.ico'))
    parser.add_argument('--preview', help='also write the 48 pixel image, enlarged, as a PNG')
    args = parser.parse_args()

    rendered = {size: render(size) for size in SIZES}
    with open(args.output, 'wb') as f:
        f.write(ico_file([(size, icon_image(rendered[size])) for size in SIZES]))
    with open(args.compressed_output, 'wb') as f:
        f.write(ico_file([(size, png_rgba(rendered[size])) for size in SIZES]))
    if args.preview:
        with open(args.preview, 'wb') as f:
            f.write(png_file(rendered[48], 6))
        for size in (16, 32):
            base, ext = os.path.splitext(args.preview)
            with open('%s-%d%s' % (base, size, ext), 'wb') as f:
                f.write(png_file(rendered[size], 288 // size))


if __name__ == '__main__':
    main()
