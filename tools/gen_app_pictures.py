#!/usr/bin/env python3
"""Draws the downloader's two pictures and writes them as a C++ include:

  picture 130  the panel picture, 174 x 360 RGB, an evening landscape with
               fine field rows, ripples, stars and a patterned band (detail
               that shows how a scaler treats edges and high frequencies);
  icon 122     the window and About-box icon, 32 x 32 RGBA, a downward
               arrow over a tray on a rounded tile.

    python3 tools/gen_app_pictures.py OUT.inc [--ppm DIR]

Plain Python, deterministic (a fixed seed). The panel title is drawn in white
over the picture, so no pixel of the picture has all three channels above
205: a white pixel on the panel always belongs to the title.
"""
import math
import os
import random
import sys

PIC_W, PIC_H = 174, 360
ICON = 32
SS = 3  # supersampling per axis


def lerp(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def clamp8(v):
    return max(0, min(255, int(round(v))))


class Scene:
    """The landscape as a colour function of a point in picture pixels."""

    def __init__(self):
        rnd = random.Random(130)
        self.stars = [(rnd.uniform(4, PIC_W - 4), rnd.uniform(3, 120), rnd.uniform(0.5, 1.3))
                      for _ in range(60)]
        self.trees = sorted([(rnd.uniform(6, PIC_W - 6), rnd.uniform(262, 300),
                              rnd.uniform(9, 20)) for _ in range(14)], key=lambda t: t[1])
        self.sun = (PIC_W * 0.68, 150.0, 17.0)

    @staticmethod
    def ridge(x, base, parts):
        return base + sum(a * math.sin(x * f + p) for a, f, p in parts)

    def sky(self, x, y):
        t = y / 175.0
        stops = [(0.0, (14, 22, 64)), (0.45, (52, 40, 110)), (0.75, (150, 60, 110)),
                 (1.0, (228, 120, 58))]
        for (t0, c0), (t1, c1) in zip(stops, stops[1:]):
            if t <= t1:
                c = lerp(c0, c1, (t - t0) / (t1 - t0))
                break
        else:
            c = stops[-1][1]
        for sx, sy, r in self.stars:
            d = math.hypot(x - sx, y - sy)
            if d < r:
                return lerp(c, (200, 196, 150), 1.0 - d / r * 0.6)
        cx, cy, r = self.sun
        d = math.hypot(x - cx, y - cy)
        if d < r:
            ring = 0.5 + 0.5 * math.cos(d * 1.3)
            return lerp((250, 196, 70), (236, 150, 50), ring * d / r)
        if d < r * 1.9:
            return lerp(c, (240, 160, 70), (1.0 - (d - r) / (r * 0.9)) * 0.45)
        return c

    def color(self, x, y):
        far = self.ridge(x, 158, [(9, 0.071, 0.4), (4, 0.23, 1.9), (1.5, 0.61, 0.3)])
        near = self.ridge(x, 190, [(12, 0.043, 2.1), (5, 0.17, 0.7), (2, 0.47, 1.2)])
        hills = self.ridge(x, 222, [(8, 0.052, 4.0), (3, 0.19, 2.6)])
        if y < far:
            return self.sky(x, y)
        if y < near:
            shade = 0.5 + 0.5 * math.sin(x * 0.35 + y * 0.9)
            return lerp((70, 46, 104), (88, 58, 120), shade)
        if y < hills:
            # strata on the near range
            band = int((y - near) / 3.0 + math.sin(x * 0.2) * 1.5) % 2
            return (46, 34, 78) if band else (58, 40, 92)
        for tx, ty, th in self.trees:
            if ty - th < y <= ty and abs(x - tx) < (y - (ty - th)) * 0.38:
                return (16, 60 + int(th), 36)
            if ty < y < ty + 3 and abs(x - tx) < 1.5:
                return (70, 40, 20)
        if y < 300:
            # fields: diagonal rows alternating every 2.5 px
            row = int((x * 0.6 + (y - hills) * 1.4) / 2.5) % 2
            base = (36, 128, 66) if row else (24, 96, 50)
            return lerp(base, (120, 150, 40), max(0.0, (y - 290) / 10.0) * 0.3)
        if y < 334:
            # lake with ripples every 3 px
            ripple = 0.5 + 0.5 * math.sin(y * 2.1 + math.sin(x * 0.3) * 2.0)
            return lerp((24, 64, 132), (70, 120, 180), ripple * 0.7)
        # ornamental band: diamonds on a brown ground
        u = (x % 12) - 6
        v = ((y - 334) % 12) - 6
        if abs(u) + abs(v) < 5:
            return (204, 150, 40) if abs(u) + abs(v) < 3 else (150, 90, 30)
        return (96, 52, 24)


def render_picture():
    scene = Scene()
    out = bytearray()
    n = SS * SS
    for py in range(PIC_H):
        for px in range(PIC_W):
            acc = [0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    c = scene.color(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    acc[0] += c[0]
                    acc[1] += c[1]
                    acc[2] += c[2]
            out += bytes(clamp8(a / n) for a in acc)
    # No pixel may be near white (see the module's comment).
    for i in range(0, len(out), 3):
        if min(out[i], out[i + 1], out[i + 2]) > 205:
            out[i + 1] = 205
    return bytes(out)


def icon_color(x, y):
    """RGBA of the icon at a point in icon pixels, or None outside the tile."""
    r = 6.0
    cx = min(max(x, r + 1), ICON - 1 - r)
    cy = min(max(y, r + 1), ICON - 1 - r)
    if math.hypot(x - cx, y - cy) > r:
        return None
    t = y / ICON
    c = lerp((40, 150, 90), (20, 90, 150), t)
    # arrow: shaft and head
    if 13 <= x < 19 and 5 <= y < 16:
        return (255, 255, 255)
    if 16 <= y < 23 and abs(x - 16) < (23 - y) * 1.1:
        return (255, 255, 255)
    # tray
    if 24 <= y < 27 and 6 <= x < 26:
        return (230, 240, 235)
    if 20 <= y < 27 and (6 <= x < 9 or 23 <= x < 26):
        return (230, 240, 235)
    return c


def render_icon():
    out = bytearray()
    n = SS * SS
    for py in range(ICON):
        for px in range(ICON):
            acc = [0.0, 0.0, 0.0]
            cover = 0
            for sy in range(SS):
                for sx in range(SS):
                    c = icon_color(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    if c is not None:
                        cover += 1
                        acc = [acc[i] + c[i] for i in range(3)]
            if cover:
                out += bytes(clamp8(a / cover) for a in acc)
            else:
                out += bytes(3)
            out.append(clamp8(255 * cover / n))
    return bytes(out)


def c_array(name, data):
    lines = [f"constexpr unsigned char {name}[{len(data)}] = {{"]
    for i in range(0, len(data), 24):
        lines.append("    " + ",".join(str(b) for b in data[i:i + 24]) + ",")
    lines.append("};")
    return "\n".join(lines)


def write_ppm(path, w, h, rgb):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        f.write(rgb)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    pic = render_picture()
    icon = render_icon()
    text = "\n".join([
        "// Generated by tools/gen_app_pictures.py; do not edit.",
        f"constexpr int kPicture130Width = {PIC_W};",
        f"constexpr int kPicture130Height = {PIC_H};",
        c_array("kPicture130Rgb", pic),
        f"constexpr int kIcon122Size = {ICON};",
        c_array("kIcon122Rgba", icon),
        "",
    ])
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "w", newline="\n") as f:
        f.write(text)
    os.replace(tmp, sys.argv[1])
    if len(sys.argv) >= 4 and sys.argv[2] == "--ppm":
        write_ppm(os.path.join(sys.argv[3], "picture130.ppm"), PIC_W, PIC_H, pic)
        rgb = bytearray()
        for i in range(0, len(icon), 4):
            a = icon[i + 3] / 255.0
            rgb += bytes(clamp8(icon[i + k] * a + 255 * (1 - a)) for k in range(3))
        write_ppm(os.path.join(sys.argv[3], "icon122.ppm"), ICON, ICON, bytes(rgb))


if __name__ == "__main__":
    main()
