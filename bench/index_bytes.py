#!/usr/bin/env python3
"""What a differential upgrade moves with the compact index and with the
chunk index and fine index it stands for, everything nginx sent counted
(headers, indexes, sections and pieces), beside rsync's literal data at
1 KiB blocks for the same pair: the floor a block-matching tool reaches.

    bench/index_bytes.py BUILD_DIR [--size 256M] [--rate 30m]
    bench/index_bytes.py BUILD_DIR OLD NEW [--rate 30m]

BUILD_DIR is a tree built with -DBUILD_BENCHMARKS=ON. Without OLD and NEW
it makes the release pair of bench/run --differential (the same seeds) in
each of its formats; with them it measures that pair. The downloads go
through bench/shaper.py at --rate (no delay), so that the updater's rule
for fast lines, which downloads the whole package where little is shared,
does not step in; the bytes do not depend on the rate. Needs nginx and
rsync.
"""
import argparse
import collections
import importlib.machinery
import os
import re
import shutil
import subprocess
import sys
import tempfile
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import differential  # noqa: E402
import shaper  # noqa: E402
import updater  # noqa: E402


def bench_run():
    """bench/run as a module, for its nginx."""
    path = os.path.join(HERE, "run")
    loader = importlib.machinery.SourceFileLoader("bench_run", path)
    module = types.ModuleType("bench_run")
    module.__file__ = path
    loader.exec_module(module)
    return module


def rsync_literal(old, new, work):
    """rsync's literal data for making NEW from OLD, at 1 KiB blocks."""
    basis = os.path.join(work, "basis")
    shutil.copy(old, basis)
    out = subprocess.run(["rsync", "--no-whole-file", "--stats", "-B", "1024", "-I", new, basis],
                         capture_output=True, text=True, check=True).stdout
    os.remove(basis)
    return int(re.search(r"Literal data: ([\d,]+)", out).group(1).replace(",", ""))


def moved(build, old, new, url, site, log, text_index):
    """Bytes nginx sent for one differential download, by file."""
    os.environ.pop("UPGRADE_BENCH_TEXT_INDEX", None)
    if text_index:
        os.environ["UPGRADE_BENCH_TEXT_INDEX"] = "1"
    out = os.path.join(os.path.dirname(site), "out")
    if os.path.exists(out):
        os.remove(out)
    offset = os.path.getsize(log) if os.path.exists(log) else 0
    name = os.path.basename(new)
    command = updater.differential_command(build, old, url, out, updater.sha256_of(new),
                                           os.path.getsize(new), os.path.join(site, name + ".index"))
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0 or updater.sha256_of(out) != updater.sha256_of(new):
        raise SystemExit(f"index_bytes: the differential download failed:\n{result.stdout}{result.stderr}")
    os.remove(out)
    by_file = collections.Counter()
    # nginx writes its log line once the answer is sent; the client has it all by then.
    with open(log) as f:
        f.seek(offset)
        for line in f:
            _, sent, _, uri = line.split()
            by_file["package" if uri == "/" + name else uri.rsplit(".", 1)[-1]] += int(sent)
    return by_file


def measure(build, old, new, rate, run):
    root = tempfile.mkdtemp(prefix="index-bytes-")
    os.chmod(root, 0o755)  # nginx's workers may run as another user
    site = os.path.join(root, "site")
    os.makedirs(site)
    updater.serve_package(build, old, new, site)
    port = run.free_port()
    nginx = run.start_nginx(root, port, log=True)
    line, line_port = shaper.start(port, rate, "0")
    try:
        url = f"http://127.0.0.1:{line_port}/{os.path.basename(new)}"
        log = os.path.join(root, "access.log")
        compact = moved(build, old, new, url, site, log, False)
        text = moved(build, old, new, url, site, log, True)
        literal = rsync_literal(old, new, root)
    finally:
        line.terminate()
        nginx.terminate()
        line.wait()
        nginx.wait()
        shutil.rmtree(root)
    return literal, compact, text


def report(label, size, literal, compact, text):
    def row(name, by_file):
        total = sum(by_file.values())
        parts = ", ".join(f"{k} {v:,}" for k, v in sorted(by_file.items()))
        print(f"  {name:<14} {total:>13,} bytes  {total / literal:5.2f} x rsync's literal data  ({parts})")
    print(f"{label}: {size:,} bytes; rsync's literal data at 1 KiB blocks {literal:,}")
    row("compact index", compact)
    row("chunk index", text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("pair", nargs="*", help="OLD NEW")
    parser.add_argument("--size", type=size_of, default="256M",
                        help="the releases' size before packing, NNNM or NNNG (default 256M)")
    parser.add_argument("--rate", default="30m", help="the line's rate, as bench/shaper.py takes it")
    args = parser.parse_args()
    if len(args.pair) not in (0, 2):
        parser.error("give OLD and NEW, or neither")
    run = bench_run()
    build = os.path.abspath(args.build)
    if args.pair:
        old, new = args.pair
        report(os.path.basename(new), os.path.getsize(new), *measure(build, old, new, args.rate, run))
        return
    work = tempfile.mkdtemp(prefix="index-bytes-releases-")
    try:
        packages, _ = differential.make_packages(work, args.size)
        for label, (old, new) in packages.items():
            report(label, os.path.getsize(new), *measure(build, old, new, args.rate, run))
    finally:
        shutil.rmtree(work)


def size_of(text):
    """'256M' -> bytes."""
    units = {"M": 1 << 20, "G": 1 << 30}
    if text[-1:].upper() not in units or not text[:-1].isdigit():
        raise argparse.ArgumentTypeError(f"{text!r} is not a size like 64M or 1G")
    return int(text[:-1]) * units[text[-1:].upper()]


if __name__ == "__main__":
    main()
