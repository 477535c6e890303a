#!/usr/bin/env python3
"""A game's pack file and four next versions of it, for bench/chunks.sh. Deterministic (fixed seed).

make_pack.py OUT_DIR SIZE_MIB writes into OUT_DIR:
  old.pack       SIZE_MIB of assets of 64 KiB to 4 MiB (log-uniform sizes), half of the bytes random
                 (incompressible), half drawn from 16 symbols (about 2:1 under any compressor)
  inplace.pack   about 1 % of the bytes overwritten in place in 50 places, with new content of the
                 same kind as the asset it falls in
  shift.pack     10 assets removed and 10 new ones inserted elsewhere, so the offsets between shift
  reorder.pack   the same assets in another order
  old.zip, inplace.zip   old.pack and inplace.pack, each deflated alone in a ZIP (as pack.bin)
  inplace.changed, shift.changed   the changed bytes alone (the overwritten regions; the new assets)
and prints one line of key=value facts.
"""
import os
import random
import sys
import zipfile

KIB = 1024
MIB = 1024 * KIB
SYMBOLS = bytes((b"abcdefghijklmnop"[b & 15]) for b in range(256))


def content(rng, size, compressible):
    data = rng.randbytes(size)
    return data.translate(SYMBOLS) if compressible else data


def asset_size(rng):
    return int(round(2 ** rng.uniform(16, 22)))  # 64 KiB .. 4 MiB, log-uniform


def write(path, assets):
    with open(path, "wb") as f:
        for _, data in assets:
            f.write(data)


def main():
    out, size = sys.argv[1], int(sys.argv[2]) * MIB
    os.makedirs(out, exist_ok=True)
    rng = random.Random(20270101)

    # Assets: (compressible, bytes); each new asset takes the kind that has fewer bytes so far.
    assets, total, packed = [], 0, 0
    while total < size:
        n = min(asset_size(rng), size - total)
        kind = packed * 2 < total  # compressible when compressible bytes are behind
        data = content(rng, n, kind)
        assets.append((kind, data))
        packed += n if kind else 0
        total += n
    write(os.path.join(out, "old.pack"), assets)

    # 1 % in place, in 50 places spread over the pack.
    region = max(1, size // 100 // 50)
    starts = sorted(rng.sample(range(0, size - region, region), 50))
    blob = bytearray(b"".join(d for _, d in assets))
    kinds = []  # (end offset, kind) to know the kind at an offset
    at = 0
    for kind, data in assets:
        at += len(data)
        kinds.append((at, kind))
    changed = bytearray()
    for s in starts:
        kind = next(k for end, k in kinds if end > s)
        new = content(rng, region, kind)
        blob[s:s + region] = new
        changed += new
    with open(os.path.join(out, "inplace.pack"), "wb") as f:
        f.write(blob)
    with open(os.path.join(out, "inplace.changed"), "wb") as f:
        f.write(changed)
    inplace = bytes(blob)
    del blob

    # 10 assets removed, 10 new ones inserted at other places.
    shifted = list(assets)
    for i in sorted(rng.sample(range(len(shifted)), 10), reverse=True):
        del shifted[i]
    inserted = []
    for _ in range(10):
        kind = rng.random() < 0.5
        new = (kind, content(rng, asset_size(rng), kind))
        inserted.append(new[1])
        shifted.insert(rng.randrange(len(shifted) + 1), new)
    write(os.path.join(out, "shift.pack"), shifted)
    with open(os.path.join(out, "shift.changed"), "wb") as f:
        f.write(b"".join(inserted))

    reordered = list(assets)
    rng.shuffle(reordered)
    write(os.path.join(out, "reorder.pack"), reordered)

    for name, data in (("old", None), ("inplace", inplace)):
        with zipfile.ZipFile(os.path.join(out, name + ".zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
            if data is None:
                z.write(os.path.join(out, "old.pack"), "pack.bin")
            else:
                z.writestr("pack.bin", data)

    print("assets=%d pack_bytes=%d compressible_bytes=%d inplace_changed=%d shift_inserted=%d" % (
        len(assets), total, packed, len(changed), sum(len(d) for d in inserted)))


if __name__ == "__main__":
    main()
