"""Inputs for the fuzz targets to start from, by target: the manifest fixture and small
variants, tar archives with the entries the unpackers must refuse or keep (chained links, links
onto the launcher's places, set-id modes, fifos, hard links, names given twice), and a hash
cache."""
import io
import json
import os
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
B3 = "b3:" + "ab" * 32


def tar(entries, fmt=tarfile.GNU_FORMAT):
    """A tar archive of (name, kind, extra) entries: kind "file" (extra: bytes), "dir", "link"
    (extra: target), "hard" (extra: name), "fifo", or "setid" (a file of mode 4755)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for name, kind, extra in entries:
            info = tarfile.TarInfo(name)
            data = None
            if kind in ("file", "setid"):
                data = extra or b"x"
                info.size, info.mode = len(data), 0o4755 if kind == "setid" else 0o644
            elif kind == "dir":
                info.type, info.mode = tarfile.DIRTYPE, 0o755
            elif kind == "link":
                info.type, info.linkname = tarfile.SYMTYPE, extra
            elif kind == "hard":
                info.type, info.linkname = tarfile.LNKTYPE, extra
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
            t.addfile(info, io.BytesIO(data) if data is not None else None)
    # Without the padding to a whole record: the two zero blocks that end an archive suffice.
    body = buf.getvalue().rstrip(b"\0")
    return body + b"\0" * (-len(body) % 512 + 1024)


def game_archive():
    framework = [("Fw/Versions/A/Air", "file", b"air"), ("Fw/Versions/Current", "link", "A"),
                 ("Fw/Air", "link", "Versions/Current/Air")]
    return [
        tar(framework),
        tar(framework, fmt=tarfile.PAX_FORMAT),
        tar([("d", "link", ".."), ("a", "link", "d/_cas")]),
        tar([("d", "link", "../.."), ("m", "link", "d/installed-manifest.json")]),
        tar([("l", "link", "../up/_cas/ab/object")]),
        tar([("first", "link", "second"), ("second", "link", "../../../outside")]),
        tar([("ok", "file", b"ok"), ("su", "setid", b"s"), ("pipe", "fifo", None), ("zz", "hard", "missing")]),
        tar([("ok", "file", b"ok"), ("h", "hard", "ok"), ("dir", "dir", None), ("dir/f", "file", b"f")]),
        tar([("d", "link", "sub"), ("d/f", "file", b"f"), ("d", "file", b"twice")]),
        tar([("later", "link", "new/../../x"), (".x.tar.brivane-untar/a", "file", b"a")]),
    ]


def update_archive():
    app = [("Lunvar.app", "dir", None), ("Lunvar.app/bin/lunvar", "file", b"#!/bin/sh\n"),
           ("Lunvar.app/lib", "link", "bin"), ("Lunvar.app/share/doc", "file", b"doc")]
    return [
        tar(app),
        tar(app + [("Lunvar.app/out", "link", "../../x"), ("Lunvar.app/h", "hard", "Lunvar.app/bin/lunvar")]),
        tar([("Lunvar.app", "dir", None), ("Lunvar.app/d", "link", "."), ("Lunvar.app/d/f", "file", b"f"),
             ("Lunvar.app/su", "setid", b"s"), ("Lunvar.app/p", "fifo", None)]),
    ]


def manifest():
    with open(os.path.join(FIXTURES, "manifest", "golden.json"), "rb") as f:
        golden = f.read()
    doc = json.loads(golden)
    compact = json.dumps(doc, separators=(",", ":")).encode()
    doc["blobs"] = doc["blobs"][:1]
    return [golden, compact, json.dumps(doc).encode(), b"{}", b"[]"]


def hash_cache():
    entry = {"hash": B3, "chunks": [[B3, 1024], [B3, 0]]}
    return [
        json.dumps({"app/big.dat|1048576|1714564800000": entry}, separators=(",", ":")).encode(),
        json.dumps({"a|1|2": entry, "b\u00e9|3|4": {"hash": B3, "chunks": []}}).encode(),
        b"{}",
    ]


SEEDS = {"game_archive": game_archive, "update_archive": update_archive, "manifest": manifest,
         "hash_cache": hash_cache}


def seeds(target):
    return SEEDS[target]()
