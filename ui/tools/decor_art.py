#!/usr/bin/python3
"""Draws the animated background's decor as SVG files, for make-assets to render to WebP.

    decor_art.py OUT_DIR

Writes OUT_DIR/objects/{id}.svg (15 game objects, 60 x 60), OUT_DIR/eggs/{id}.svg (six eggs),
OUT_DIR/favicon-star.svg (88 x 88) and OUT_DIR/explosion.svg (37 frames of 160 x 116 side by
side). Everything is drawn here from shapes and gradients; the output is deterministic.
"""
import math
import os
import sys

SVG_HEAD = '<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" viewBox="0 0 {vw} {vh}">'


def svg(body, w, h, vw=None, vh=None):
    return SVG_HEAD.format(w=w, h=h, vw=vw or w, vh=vh or h) + body + "</svg>\n"


def linear(gid, stops, x1=0, y1=0, x2=0, y2=1):
    s = "".join(f'<stop offset="{o}" stop-color="{c}"{f" stop-opacity={chr(34)}{a}{chr(34)}" if a is not None else ""}/>'
                for o, c, a in stops)
    return f'<linearGradient id="{gid}" x1="{x1}" y1="{y1}" x2="{x2}" y2="{y2}">{s}</linearGradient>'


def radial(gid, stops, cx=0.5, cy=0.5, r=0.5, fx=None, fy=None):
    s = "".join(f'<stop offset="{o}" stop-color="{c}"{f" stop-opacity={chr(34)}{a}{chr(34)}" if a is not None else ""}/>'
                for o, c, a in stops)
    focus = f' fx="{fx}" fy="{fy}"' if fx is not None else ""
    return f'<radialGradient id="{gid}" cx="{cx}" cy="{cy}" r="{r}"{focus}>{s}</radialGradient>'


OUTLINE = 'stroke="#1a1208" stroke-width="1.6" stroke-linejoin="round"'
SHINE = '<ellipse cx="{x}" cy="{y}" rx="{rx}" ry="{ry}" fill="#fff" opacity="0.55" transform="rotate({a} {x} {y})"/>'


def shine(x, y, rx, ry, a=-30):
    return SHINE.format(x=x, y=y, rx=rx, ry=ry, a=a)


# ---- The fifteen game objects ----------------------------------------------------------------

def coin():
    return (f'<defs>{radial("g", [(0, "#fff3a6", None), (0.55, "#f5c431", None), (1, "#b07a0a", None)], fx=0.35, fy=0.3)}</defs>'
            f'<circle cx="30" cy="30" r="24" fill="url(#g)" {OUTLINE}/>'
            '<circle cx="30" cy="30" r="17.5" fill="none" stroke="#a8720c" stroke-width="2" opacity="0.7"/>'
            '<path d="M30 17l3.6 8 8.6.8-6.5 5.7 1.9 8.4L30 35.6l-7.6 4.3 1.9-8.4-6.5-5.7 8.6-.8z" fill="#fde68a" stroke="#a8720c" stroke-width="1.2"/>'
            + shine(22, 19, 6, 3))


def gem():
    return (f'<defs>{linear("g", [(0, "#bfe9ff", None), (0.5, "#3aa0ff", None), (1, "#173f9e", None)])}</defs>'
            f'<path d="M18 12h24l12 14-24 26L6 26z" fill="url(#g)" {OUTLINE}/>'
            '<path d="M6 26h48M18 12l6 14 6-14 6 14 6-14M24 26l6 26 6-26" fill="none" stroke="#e8f7ff" stroke-width="1.1" opacity="0.7"/>'
            + shine(24, 18, 5, 2.4))


def potion(colour_top, colour_bottom, tall=False):
    if tall:
        body = 'M24 8h12v6c0 4 10 8 10 20v14c0 4-3 6-6 6H20c-3 0-6-2-6-6V34c0-12 10-16 10-20z'
        liquid = 'M15 36h30v12c0 3-2 5-5 5H20c-3 0-5-2-5-5z'
        cork = '<rect x="23" y="4" width="14" height="7" rx="2" fill="#9a6a3a" stroke="#1a1208" stroke-width="1.4"/>'
    else:
        body = 'M25 8h10v10c9 3 15 10 15 19 0 11-9 19-20 19S10 48 10 37c0-9 6-16 15-19z'
        liquid = 'M11.5 36h37c0 10-8 18-18.5 18S11.5 46 11.5 36z'
        cork = '<rect x="23.5" y="4" width="13" height="7" rx="2" fill="#9a6a3a" stroke="#1a1208" stroke-width="1.4"/>'
    return (f'<defs>{linear("g", [(0, colour_top, None), (1, colour_bottom, None)])}</defs>'
            f'<path d="{body}" fill="#d8ecf5" fill-opacity="0.35" {OUTLINE}/>'
            f'<path d="{liquid}" fill="url(#g)"/>'
            f'<path d="{body}" fill="none" {OUTLINE}/>' + cork + shine(21, 28, 3.5, 7, 20))


def sword():
    return (f'<defs>{linear("b", [(0, "#ffffff", None), (0.5, "#c9d3e0", None), (1, "#7d8796", None)], 0, 0, 1, 0)}</defs>'
            '<g transform="rotate(45 30 30)">'
            f'<path d="M27 4h6l1 34h-8z" fill="url(#b)" {OUTLINE}/>'
            '<path d="M30 6v31" stroke="#8b95a5" stroke-width="1"/>'
            f'<rect x="18" y="37" width="24" height="5" rx="2" fill="#e0a526" {OUTLINE}/>'
            f'<rect x="27.5" y="42" width="5" height="10" fill="#6b3f1d" {OUTLINE}/>'
            f'<circle cx="30" cy="55" r="3.5" fill="#e0a526" {OUTLINE}/></g>')


def shield():
    return (f'<defs>{linear("g", [(0, "#e04a3a", None), (1, "#8c1a12", None)])}</defs>'
            f'<path d="M30 5l21 7v16c0 13-9 22-21 27C18 50 9 41 9 28V12z" fill="url(#g)" {OUTLINE}/>'
            '<path d="M30 10l16 5v13c0 10-7 17-16 21-9-4-16-11-16-21V15z" fill="none" stroke="#f6c64a" stroke-width="2"/>'
            '<path d="M30 15v30M19 27h22" stroke="#f6c64a" stroke-width="4" stroke-linecap="round"/>' + shine(20, 17, 4, 2))


def key():
    return (f'<defs>{linear("g", [(0, "#fff0a0", None), (1, "#c08a10", None)])}</defs>'
            '<g transform="rotate(-35 30 30)">'
            f'<circle cx="17" cy="30" r="10" fill="url(#g)" {OUTLINE}/>'
            '<circle cx="17" cy="30" r="4" fill="#1a1208" opacity="0.65"/>'
            f'<path d="M26 27h26v6h-4v6h-5v-6h-4v5h-5v-5h-8z" fill="url(#g)" {OUTLINE}/></g>')


def scroll():
    return (f'<defs>{linear("g", [(0, "#fbefd0", None), (1, "#d9b97a", None)], 0, 0, 1, 0)}</defs>'
            f'<rect x="14" y="12" width="32" height="36" fill="url(#g)" {OUTLINE}/>'
            f'<rect x="10" y="7" width="40" height="8" rx="4" fill="#e8cf95" {OUTLINE}/>'
            f'<rect x="10" y="45" width="40" height="8" rx="4" fill="#e8cf95" {OUTLINE}/>'
            '<path d="M19 22h22M19 28h18M19 34h22M19 40h12" stroke="#8a6a3a" stroke-width="1.6" stroke-linecap="round"/>')


def ring():
    return (f'<defs>{linear("g", [(0, "#fff0a0", None), (1, "#b37a08", None)])}'
            f'{radial("r", [(0, "#ffd1e8", None), (0.6, "#e0267a", None), (1, "#7a0a3a", None)], fx=0.35, fy=0.3)}</defs>'
            f'<circle cx="30" cy="36" r="17" fill="none" stroke="#1a1208" stroke-width="9"/>'
            '<circle cx="30" cy="36" r="17" fill="none" stroke="url(#g)" stroke-width="6"/>'
            f'<path d="M22 15l8-9 8 9-8 9z" fill="url(#r)" {OUTLINE}/>' + shine(27, 12, 2.5, 1.5))


def mushroom():
    return (f'<defs>{radial("g", [(0, "#ff7a6a", None), (1, "#b3160c", None)], fx=0.4, fy=0.3)}</defs>'
            f'<path d="M23 34h14l2 18c0 3-4 4-9 4s-9-1-9-4z" fill="#f6ead2" {OUTLINE}/>'
            f'<path d="M6 34C6 18 17 8 30 8s24 10 24 26z" fill="url(#g)" {OUTLINE}/>'
            '<circle cx="20" cy="22" r="4" fill="#fff5e6"/><circle cx="34" cy="16" r="3" fill="#fff5e6"/>'
            '<circle cx="42" cy="27" r="3.5" fill="#fff5e6"/><circle cx="28" cy="29" r="2.5" fill="#fff5e6"/>')


def crystal():
    return (f'<defs>{linear("g", [(0, "#f0d2ff", None), (0.5, "#a855f7", None), (1, "#4c1d95", None)])}</defs>'
            f'<path d="M30 4l9 14-3 34H24l-3-34z" fill="url(#g)" {OUTLINE}/>'
            f'<path d="M14 22l7 8-1 22h-7l-4-20z" fill="url(#g)" {OUTLINE}/>'
            f'<path d="M46 18l6 12-3 22h-7l-1-24z" fill="url(#g)" {OUTLINE}/>'
            '<path d="M30 4v48M14 22l-1 30M46 18l0 34" stroke="#f3e6ff" stroke-width="1" opacity="0.6"/>')


def apple():
    return (f'<defs>{radial("g", [(0, "#ff8c7a", None), (0.6, "#e0261a", None), (1, "#8c0c06", None)], fx=0.35, fy=0.35)}</defs>'
            f'<path d="M30 18c6-5 20-4 20 12 0 14-9 24-15 24-3 0-3-1-5-1s-2 1-5 1C19 54 10 44 10 30c0-16 14-17 20-12z" fill="url(#g)" {OUTLINE}/>'
            '<path d="M30 18c0-5 1-9 4-12" fill="none" stroke="#5a3414" stroke-width="2.4" stroke-linecap="round"/>'
            f'<path d="M33 12c5-5 11-4 13-2-3 5-9 6-13 2z" fill="#4caf50" {OUTLINE}/>' + shine(20, 27, 3.5, 6, 15))


def chest():
    return (f'<defs>{linear("w", [(0, "#b07040", None), (1, "#6b3a18", None)])}</defs>'
            f'<path d="M8 26c0-10 8-16 22-16s22 6 22 16z" fill="url(#w)" {OUTLINE}/>'
            f'<rect x="8" y="26" width="44" height="24" rx="2" fill="url(#w)" {OUTLINE}/>'
            '<path d="M8 26h44M19 12v38M41 12v38" stroke="#e0a526" stroke-width="3"/>'
            f'<rect x="26" y="23" width="8" height="10" rx="1.5" fill="#f6c64a" {OUTLINE}/>')


def feather():
    return (f'<defs>{linear("g", [(0, "#e0f7ff", None), (1, "#38bdf8", None)], 0, 0, 1, 1)}</defs>'
            '<g transform="rotate(35 30 30)">'
            f'<path d="M30 4c10 8 13 20 10 32-2 8-6 13-10 16-4-3-8-8-10-16-3-12 0-24 10-32z" fill="url(#g)" {OUTLINE}/>'
            '<path d="M30 10v48" stroke="#0c4a6e" stroke-width="1.6"/>'
            '<path d="M30 20l-6-4M30 28l-8-4M30 36l-8-3M30 20l6-4M30 28l8-4M30 36l8-3" stroke="#0c4a6e" stroke-width="1" opacity="0.6"/></g>')


def amulet():
    return (f'<defs>{radial("g", [(0, "#d8fff0", None), (0.6, "#10b981", None), (1, "#065f46", None)], fx=0.4, fy=0.35)}'
            f'{linear("f", [(0, "#fff0a0", None), (1, "#b37a08", None)])}</defs>'
            '<path d="M18 6c4 8 8 12 12 14 4-2 8-6 12-14" fill="none" stroke="#b37a08" stroke-width="2"/>'
            f'<path d="M30 18l20 12-20 26-20-26z" fill="url(#f)" {OUTLINE}/>'
            f'<path d="M30 24l13 8-13 17-13-17z" fill="url(#g)" stroke="#065f46" stroke-width="1"/>' + shine(25, 29, 3, 1.6))


OBJECTS = {
    "12144": coin, "15711": gem, "42026": lambda: potion("#ff6b5a", "#a3140b"), "303907": sword,
    "12145": shield, "24955": key, "33006": scroll, "38677": ring, "57207": mushroom, "83023": crystal,
    "42044": lambda: potion("#7cf29a", "#138a3a", tall=True), "50099": apple, "50460": chest,
    "82074": feather, "12787": amulet,
}


# ---- The eggs ---------------------------------------------------------------------------------

EGG_PATH = "M30 5C41 5 50 23 50 36c0 12-9 20-20 20S10 48 10 36C10 23 19 5 30 5z"


def egg(light, base, dark, pattern):
    marks = {
        "spots": '<circle cx="22" cy="24" r="4"/><circle cx="37" cy="18" r="3"/><circle cx="40" cy="36" r="5"/>'
                 '<circle cx="24" cy="44" r="3.5"/><circle cx="31" cy="32" r="2.5"/>',
        "bands": '<path d="M8 30c7 4 15 4 22 0s15-4 22 0v6c-7-4-15-4-22 0s-15 4-22 0z"/>'
                 '<path d="M8 42c7 4 15 4 22 0s15-4 22 0v5c-7-4-15-4-22 0s-15 4-22 0z"/>',
        "zigzag": '<path d="M8 34l6-6 6 6 6-6 6 6 6-6 6 6 6-6v6l-6 6-6-6-6 6-6-6-6 6-6-6-6 6z"/>',
        "stars": '<path d="M22 20l1.8 4 4.2.4-3.2 2.8 1 4.2-3.8-2.2-3.8 2.2 1-4.2-3.2-2.8 4.2-.4z"/>'
                 '<path d="M38 30l1.5 3.3 3.5.3-2.6 2.3.8 3.5-3.2-1.8-3.2 1.8.8-3.5-2.6-2.3 3.5-.3z"/>'
                 '<path d="M26 40l1.2 2.6 2.8.3-2.1 1.8.6 2.8-2.5-1.4-2.5 1.4.6-2.8-2.1-1.8 2.8-.3z"/>',
        "cracks": '<path d="M12 30l6 3 4-4 5 5 5-5 5 4 5-4 6 3" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linejoin="round"/>',
        "dots": "".join(f'<circle cx="{x}" cy="{y}" r="1.8"/>' for x, y in
                        [(20, 20), (28, 14), (36, 20), (16, 30), (24, 27), (32, 25), (40, 29), (44, 38),
                         (20, 38), (28, 35), (36, 36), (24, 47), (32, 45), (40, 46), (16, 44)]),
    }[pattern]
    return (f'<defs>{radial("g", [(0, light, None), (0.55, base, None), (1, dark, None)], fx=0.38, fy=0.3, r=0.65)}'
            f'<clipPath id="c"><path d="{EGG_PATH}"/></clipPath></defs>'
            f'<path d="{EGG_PATH}" fill="url(#g)"/>'
            f'<g clip-path="url(#c)" fill="{dark}" color="{dark}" opacity="0.55">{marks}</g>'
            f'<path d="{EGG_PATH}" fill="none" {OUTLINE}/>' + shine(23, 16, 4, 6, 25))


EGGS = {
    "23001": (60, lambda: egg("#fff2b0", "#fabd16", "#a86a00", "spots")),
    "23002": (60, lambda: egg("#fbffc2", "#e6fa0f", "#6c7a00", "bands")),
    "23004": (60, lambda: egg("#ff9a84", "#c0260f", "#5a0a02", "zigzag")),
    "23012": (60, lambda: egg("#fff0c0", "#f3bd3b", "#9a6a08", "stars")),
    "23015": (52, lambda: egg("#f6dcae", "#c48d37", "#6b4410", "cracks")),
    "23032": (60, lambda: egg("#d8d0bc", "#6d6148", "#2e2818", "dots")),
}


# ---- The favicon star ---------------------------------------------------------------------------

def star_points(cx, cy, outer, inner, n=5, turn=-90):
    pts = []
    for i in range(n * 2):
        r = outer if i % 2 == 0 else inner
        a = math.radians(turn + i * 180 / n)
        pts.append(f"{cx + r * math.cos(a):.2f},{cy + r * math.sin(a):.2f}")
    return " ".join(pts)


def favicon_star():
    return (f'<defs>{radial("g", [(0, "#fff3c4", None), (0.35, "#ffb020", None), (0.75, "#f91b00", None), (1, "#8a0c00", None)], fx=0.42, fy=0.38)}'
            f'{radial("h", [(0, "#ffd27a", 0.9), (1, "#f91b00", 0)])}</defs>'
            '<circle cx="44" cy="44" r="42" fill="url(#h)"/>'
            f'<polygon points="{star_points(44, 46, 36, 15)}" fill="url(#g)" stroke="#4a0800" stroke-width="2.4" stroke-linejoin="round"/>'
            f'<polygon points="{star_points(44, 46, 22, 9)}" fill="#fff" opacity="0.22"/>'
            + shine(36, 30, 6, 3, -35))


# ---- The explosion: 37 frames of 160 x 116 ------------------------------------------------------

FRAME_W, FRAME_H, FRAMES = 160, 116, 37
CX, CY = FRAME_W / 2, FRAME_H / 2


def rays(seed, count):
    """Deterministic directions and speeds for the sparks."""
    out = []
    value = seed
    for i in range(count):
        value = (value * 1103515245 + 12345) % 2**31
        jitter = (value / 2**31 - 0.5) * 0.5
        value = (value * 1103515245 + 12345) % 2**31
        speed = 0.65 + 0.35 * value / 2**31
        out.append((2 * math.pi * i / count + jitter, speed))
    return out


SPARKS = rays(7, 18)


def frame(i):
    x0 = i * FRAME_W
    parts = [f'<g clip-path="url(#f{i})" transform="translate({x0} 0)">']
    if i < 2:
        # Two opening frames of small sparks (the launcher starts at the third).
        for a, s in SPARKS[::3]:
            d = 6 + 5 * i
            parts.append(f'<circle cx="{CX + d * s * math.cos(a):.1f}" cy="{CY + d * s * math.sin(a):.1f}" r="1.6" fill="#ffe9a0"/>')
        parts.append(f'<circle cx="{CX}" cy="{CY}" r="{3 + 2 * i}" fill="#fff6d0"/>')
    else:
        t = (i - 2) / (FRAMES - 3)
        grow = 1 - (1 - t) ** 2.2
        core_r = 10 + 40 * grow
        core_a = max(0.0, 1 - max(0.0, t - 0.25) / 0.75)
        parts.append(f'<circle cx="{CX}" cy="{CY}" r="{core_r:.1f}" fill="url(#core)" opacity="{core_a:.3f}"/>')
        ring_r = 12 + 44 * grow
        ring_a = max(0.0, 1 - t * 1.15)
        parts.append(f'<circle cx="{CX}" cy="{CY}" r="{ring_r:.1f}" fill="none" stroke="#ff7a1a" '
                     f'stroke-width="{max(0.6, 6 * (1 - t)):.2f}" opacity="{ring_a:.3f}"/>')
        for a, s in SPARKS:
            d = (14 + 52 * grow) * s
            length = 10 * (1 - t) + 2
            x1, y1 = CX + d * math.cos(a), CY + d * math.sin(a)
            x2, y2 = CX + (d - length) * math.cos(a), CY + (d - length) * math.sin(a)
            parts.append(f'<path d="M{x2:.1f} {y2:.1f}L{x1:.1f} {y1:.1f}" stroke="#ffd36a" stroke-width="{max(0.8, 2.6 * (1 - t)):.2f}" '
                         f'stroke-linecap="round" opacity="{max(0.0, 1 - t):.3f}"/>')
        if t > 0.35:
            smoke_a = 0.35 * math.sin(math.pi * (t - 0.35) / 0.65)
            for k, (a, s) in enumerate(SPARKS[::4]):
                d = 18 + 22 * t * s
                parts.append(f'<circle cx="{CX + d * math.cos(a):.1f}" cy="{CY + d * math.sin(a) - 6 * t:.1f}" '
                             f'r="{8 + 10 * t:.1f}" fill="#8a6a5a" opacity="{smoke_a:.3f}"/>')
    parts.append("</g>")
    return "".join(parts)


def explosion():
    clips = "".join(f'<clipPath id="f{i}"><rect x="0" y="0" width="{FRAME_W}" height="{FRAME_H}"/></clipPath>' for i in range(FRAMES))
    core = radial("core", [(0, "#ffffff", 1), (0.25, "#fff1a8", 1), (0.55, "#ff9a1f", 0.9), (0.8, "#e0260a", 0.55), (1, "#7a0c00", 0)])
    body = f"<defs>{core}{clips}</defs>" + "".join(frame(i) for i in range(FRAMES))
    return svg(body, FRAME_W * FRAMES, FRAME_H)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(out):
    for name, draw in OBJECTS.items():
        write(os.path.join(out, "objects", f"{name}.svg"), svg(draw(), 60, 60))
    for name, (size, draw) in EGGS.items():
        write(os.path.join(out, "eggs", f"{name}.svg"), svg(draw(), size, size, 60, 60))
    write(os.path.join(out, "favicon-star.svg"), svg(favicon_star(), 88, 88))
    write(os.path.join(out, "explosion.svg"), explosion())


if __name__ == "__main__":
    main(sys.argv[1])
