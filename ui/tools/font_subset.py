"""Cuts Debian's Inter variable font down to the pages' Latin subset, weights 400 to 700.

Usage: font_subset.py SOURCE.ttf OUT.woff2
"""
import sys

from fontTools import subset
from fontTools.ttLib import TTFont
from fontTools.varLib import instancer

# Basic Latin, Latin-1, Latin Extended-A, general punctuation (…, ·, no-break spaces, dashes),
# the euro and trade marks, and the few symbols the pages draw as text (arrows, −, ▷, ●, ⚠, ✓).
# Symbols Inter has no glyph for (the settings tabs' ⓘ, ≡ and ⇆, the picker's caret) are drawn
# by the pages as inline images; tests/glyphs.test.mjs checks that every text has its glyph.
UNICODES = (
    list(range(0x20, 0x7F))
    + list(range(0xA0, 0x180))
    + [0x131, 0x152, 0x153, 0x2BB, 0x2BC, 0x2C6, 0x2DA, 0x2DC]
    + list(range(0x2000, 0x2070))
    + [0x20AC, 0x2122, 0x2190, 0x2191, 0x2192, 0x2193, 0x2212, 0x2215,
       0x25B6, 0x25B7, 0x25CF, 0x26A0, 0x2713, 0xFEFF, 0xFFFD]
)


def main(source, out):
    # Keep the source's time stamp so that the file only changes when its content does.
    font = TTFont(source, recalcTimestamp=False)
    options = subset.Options()
    options.layout_features = ["kern", "liga", "calt", "ccmp", "locl", "mark", "mkmk",
                               "tnum", "case"]
    options.name_IDs = ["*"]
    options.notdef_outline = True
    options.hinting = False
    options.flavor = "woff2"
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=UNICODES)
    subsetter.subset(font)
    font = instancer.instantiateVariableFont(font, {"wght": (400, 700)})
    font.flavor = "woff2"
    font.save(out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
