"""Game-like source trees for the benchmarks.

Imported by the benchmarks' generators (PYTHONPATH=bench) for `put` and `overlays`. Run as
`python3 bench/game_tree.py case CASE GAME [BIG_MIB MIX_MB SMALL_MAX]` it writes the source tree
of one game-scale case (see `scale_case`) to GAME; as `python3 bench/game_tree.py layout GAME
TREE` it lays GAME's shared folder and macOS overlay out as the launcher installs them, in TREE,
with hard links (no second copy), for the peers that unpack a plain tree.
"""
import os
import random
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


def scale_case(root, case, big_mib=4096, mix_mb=1200, small_max=69000):
    """One game-scale source tree, the same names and sizes on every run:
    "filesNk" (N thousand small files of 1 KB to `small_max` bytes, about 35 KB each at the
    default, in folders of a hundred), "big" (one file of `big_mib` MiB), "big2g" (one of 2 GiB)
    or "mix" (`mix_mb` MB: a tenth in small files, the rest in files of 2 MB to 600 MB)."""
    rng = random.Random(11)

    def small_files(count, prefix):
        for i in range(count):
            put(root, f"shared/{prefix}/d{i // 100:04}/asset{i:06}.bin",
                rng.randint(min(1000, small_max), small_max))

    if case.startswith("files"):
        small_files(int(case[5:-1]) * 1000, "content")
    elif case == "big":
        put(root, "shared/data/big.d2p", big_mib << 20)
    elif case == "big2g":
        put(root, "shared/data/big.d2p", 2048 << 20)
    elif case == "mix":
        total = mix_mb * 1000 * 1000
        small_files(total // 10 // 35000, "ui")
        left, i = total - total // 10, 0
        while left > 0:
            n = min(left, int(2e6 * (300 ** rng.random())))
            put(root, f"shared/content/maps/map{i:03}.d2p", n)
            left -= n
            i += 1
    else:
        sys.exit(f"game_tree.py: unknown case {case}")
    overlays(root)


def layout(game, tree):
    """GAME's shared folder and macOS overlay as the launcher lays them out, hard-linked."""
    contents = os.path.join(tree, "Dofus.app", "Contents")
    shutil.copytree(os.path.join(game, "shared"), os.path.join(contents, "Resources"),
                    copy_function=os.link, dirs_exist_ok=True)
    shutil.copytree(os.path.join(game, "macos", "Contents"), contents,
                    copy_function=os.link, dirs_exist_ok=True)


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "case":
        scale_case(sys.argv[3], sys.argv[2], *(int(a) for a in sys.argv[4:7]))
    elif len(sys.argv) == 4 and sys.argv[1] == "layout":
        layout(sys.argv[2], sys.argv[3])
    else:
        sys.exit("usage: game_tree.py case CASE GAME [BIG_MIB MIX_MB SMALL_MAX] | layout GAME TREE")
