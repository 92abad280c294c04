#!/usr/bin/env python3
"""Which gzip and zstd packages the updater can make again from their content: each
compressor a publisher may use makes a package of one tar, and
`repack_bench publish` looks for the recipe as upgrade-publish release
does (gzip(1), pigz and zlib at each level, zstd at each level as its
frame says it was made, byte for byte). A package with a recipe is rebuilt
on every machine that has the recipe's compressor; one without is fetched
as before. xz packages get no recipe: the rows below say what their
compressors would have to agree on.

    bench/recipes.py BUILD_DIR [TAR]

TAR defaults to 64 MiB of text and code-like files made from a fixed seed.
Prints a Markdown table.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

ZLIB = ("import sys,zlib; d=open(sys.argv[1],'rb').read(); "
        "c=zlib.compressobj({level},zlib.DEFLATED,31,{mem},{strategy}); "
        "open(sys.argv[2],'wb').write(c.compress(d)+c.flush())")

# label, shell command reading IN and writing OUT
GZIP_MAKERS = [
    ("gzip -1", "gzip -1 -c IN > OUT"),
    ("gzip (-6)", "gzip -c IN > OUT"),
    ("gzip -9", "gzip -9 -c IN > OUT"),
    ("gzip -n -9", "gzip -n -9 -c IN > OUT"),
    ("tar czf", "tar czf OUT -C DIR tree"),
    ("gzip --rsyncable", "gzip --rsyncable -c IN > OUT"),
    ("pigz (-6)", "pigz -c IN > OUT"),
    ("pigz -9", "pigz -9 -c IN > OUT"),
    ("pigz -p 1", "pigz -p 1 -c IN > OUT"),
    ("pigz -11 (zopfli)", "pigz -11 -c IN > OUT"),
    ("pigz --rsyncable", "pigz --rsyncable -c IN > OUT"),
] + [(f"zlib {level}", "python3 -c \"" + ZLIB.format(level=level, mem=8, strategy=0) + "\" IN OUT")
     for level in (1, 6, 9)] + [
    ("zlib 6, memLevel 9", "python3 -c \"" + ZLIB.format(level=6, mem=9, strategy=0) + "\" IN OUT"),
    ("zlib 6, Z_FILTERED", "python3 -c \"" + ZLIB.format(level=6, mem=8, strategy=1) + "\" IN OUT"),
    ("zlib 6, Z_RLE", "python3 -c \"" + ZLIB.format(level=6, mem=8, strategy=3) + "\" IN OUT"),
    ("zstd (-3), a file", "zstd -q IN -o OUT"),
    ("zstd -19, a file", "zstd -q -19 IN -o OUT"),
    ("zstd -9, a pipe (tar --zstd)", "zstd -q -9 < IN > OUT"),
    ("zstd -T0 --long", "zstd -q -T0 --long IN -o OUT"),
    ("zstd --no-check", "zstd -q --no-check IN -o OUT"),
    ("zstd --rsyncable", "zstd -q -T0 --rsyncable IN -o OUT"),
    ("zstd --ultra -22", "zstd -q --ultra -22 IN -o OUT"),
]

# zstd's outputs compared with each other: the same bytes or not.
ZSTD_PAIRS = [
    ("zstd -3 vs zstd -3 -T0", "zstd -q -3 -c IN", "zstd -q -3 -T0 -c IN"),
    ("zstd -3 -T0 vs -T2", "zstd -q -3 -T0 -c IN", "zstd -q -3 -T2 -c IN"),
    ("zstd -19 vs zstd -19 --long", "zstd -q -19 -c IN", "zstd -q -19 --long -c IN"),
    ("zstd -3 vs --rsyncable", "zstd -q -3 -T0 -c IN", "zstd -q -3 -T0 --rsyncable -c IN"),
    ("xz -6 vs xz -6 -T0", "xz -q -6 -c IN", "xz -q -6 -T0 -c IN"),
]


def text_tar(work, size):
    rng = random.Random(5)
    words = ["".join(rng.choices("etaoinshrdlucmfwypvbgkjqxz", k=rng.randint(2, 10))) for _ in range(4000)]
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    written, i = 0, 0
    while written < size:
        n = rng.randint(4 << 10, 400 << 10)
        text = " ".join(rng.choices(words, k=n // 6))
        with open(os.path.join(tree, f"f{i:05}.txt"), "w") as f:
            f.write(text)
        written, i = written + len(text), i + 1
    tar = os.path.join(work, "tool.tar")
    subprocess.run(["tar", "--sort=name", "--mtime=@1700000000", "--owner=0", "--group=0", "--numeric-owner",
                    "-cf", tar, "-C", work, "tree"], check=True)
    return tar


def sh(command, work, tar, out):
    line = command.replace("IN", tar).replace("OUT", out).replace("DIR", work)
    return subprocess.run(line, shell=True, cwd=work, capture_output=True)


def main():
    build = sys.argv[1]
    bench = os.path.join(build, "bench", "repack_bench")
    work = tempfile.mkdtemp(prefix="recipes-")
    try:
        tar = sys.argv[2] if len(sys.argv) > 2 else text_tar(work, 64 << 20)
        print(f"{os.path.getsize(tar) / (1 << 20):.0f} MiB tar\n")
        print("| made by | recipe found | publish s |")
        print("|---|---|---|")
        for label, command in GZIP_MAKERS:
            out = os.path.join(work, "tool.tar.gz")
            for stale in (out, out + ".content", out + ".content.index", out + ".content.json"):
                if os.path.exists(stale):
                    os.remove(stale)
            if sh(command, work, tar, out).returncode != 0:
                print(f"| {label} | (not installed) | |")
                continue
            start = time.monotonic()
            done = subprocess.run([bench, "publish", out], capture_output=True, text=True)
            took = time.monotonic() - start
            found = done.stdout.split("recipe=")[1].split()[0] if done.returncode == 0 else "none"
            print(f"| {label} | {found} | {took:.1f} |", flush=True)
        print("\n| zstd and xz | same bytes |")
        print("|---|---|")
        for label, a, b in ZSTD_PAIRS:
            one = sh(a + " > OUT", work, tar, os.path.join(work, "a"))
            two = sh(b + " > OUT", work, tar, os.path.join(work, "b"))
            if one.returncode or two.returncode:
                print(f"| {label} | (not installed) |")
                continue
            same = open(os.path.join(work, "a"), "rb").read() == open(os.path.join(work, "b"), "rb").read()
            print(f"| {label} | {'yes' if same else 'no'} |", flush=True)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
