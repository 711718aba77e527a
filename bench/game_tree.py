"""Game-like source trees for the benchmarks.

Imported by the benchmarks' generators (PYTHONPATH=bench) for `put` and `overlays`; run as
`python3 bench/game_tree.py layout GAME TREE` it lays GAME's shared folder and macOS overlay out
as the launcher installs them, in TREE, with hard links (no second copy), for the peers that
unpack a plain tree.
"""
import os
import shutil
import sys


def put(root, rel, n):
    """Writes `n` random bytes to root/rel, creating its folders."""
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        while n > 0:
            k = min(n, 8 << 20)
            f.write(os.urandom(k))
            n -= k


def overlays(root):
    """The per-platform files every benchmark release carries beside its shared folder."""
    put(root, "windows/Dofus.exe", 1 << 20)
    put(root, "macos/Contents/MacOS/Dofus", 1 << 20)
    with open(os.path.join(root, "macos/Contents/Info.plist"), "w") as f:
        f.write("<plist/>")


def layout(game, tree):
    """GAME's shared folder and macOS overlay as the launcher lays them out, hard-linked."""
    contents = os.path.join(tree, "Dofus.app", "Contents")
    shutil.copytree(os.path.join(game, "shared"), os.path.join(contents, "Resources"),
                    copy_function=os.link, dirs_exist_ok=True)
    shutil.copytree(os.path.join(game, "macos", "Contents"), contents,
                    copy_function=os.link, dirs_exist_ok=True)


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] != "layout":
        sys.exit("usage: game_tree.py layout GAME TREE")
    layout(sys.argv[2], sys.argv[3])
