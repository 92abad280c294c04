"""The differential case of bench/run: two releases of a host tool, the
second with about 1 % of its files changed, inserted or removed, packed as
an uncompressed tar, a `gzip --rsyncable` tar.gz, a plain gzip tar.gz and a
`zstd --rsyncable` tar.zst (with zstd's default job size and with -B512K).

(a) For each format and each chunking: the new release's index, the bytes
    of its chunks that the old release lacks (merged into ranges), and the
    time to chunk it (bench/chunk_bench).
(b) Wall time, each process from its start to its end, of the full
    download through the updater's download routine from nginx, and of the differential download beside it when the build
    has bench/differential_bench (BASE URL INDEX_URL OUT --sha256 HEX
    --size N, printing seconds=S bytes=N cpu_seconds=S; otherwise that
    column reads n/a),
    each over two links: a home line (bench/shaper.py in front of nginx:
    one rate shared by all of the client's connections, as on a real line,
    and a round trip) and loopback without a limit. The differential
    download opens several connections at once; a per-connection limit
    such as nginx's limit_rate would hand it a multiple of the line.
(c) The same differential upgrade side by side with zsync, casync and
    zchunk, over the same two links from the same nginx (bench/peers.py):
    bytes moved and requests from nginx's access log, wall and CPU time,
    peak memory.

Everything is generated from fixed seeds, so two runs measure the same bytes.
"""
import os
import random
import shutil
import statistics
import subprocess
import time

import peers
import shaper
import updater

FORMATS = [  # label, file suffix, compressor reading stdin (None: plain tar)
    ("tar", ".tar", None),
    ("tar.gz --rsyncable", ".rsyncable.tar.gz", ["gzip", "-n", "--rsyncable", "-c"]),
    ("tar.gz", ".tar.gz", ["gzip", "-n", "-c"]),
    ("tar.zst --rsyncable", ".tar.zst", ["zstd", "--rsyncable", "-T0", "-q", "-c"]),
    # zstd syncs its output once per job (several MiB by default): the
    # smallest job it takes keeps a change's reach shorter.
    ("tar.zst --rsyncable -B512K", ".b512k.tar.zst",
     ["zstd", "--rsyncable", "-B512K", "-T0", "-q", "-c"]),
]
# Runs per measurement (full, differential): loopback times are short and
# noisy; a full download through the home line takes half a minute.
REPS = {"line": (1, 3), "loopback": (5, 5)}
CHUNKINGS = ["4/16/64", "8/32/128", "16/64/256", "32/128/512", "64/256/1024"]

WORDS = None


def words():
    global WORDS
    if WORDS is None:
        rng = random.Random(7)
        letters = "etaoinshrdlucmfwypvbgkjqxz"
        WORDS = ["".join(rng.choices(letters, k=rng.randint(2, 10))) for _ in range(4000)]
        WORDS += ["\n", "\n    ", "(", ");", " = ", "{", "}"] * 40
    return WORDS


# Code-like bytes: 16 symbols, about half of them compressible.
CODE_TABLE = bytes((b % 16) * 9 + 17 for b in range(256))


def content(kind, length, seed):
    """Deterministic bytes of one file: text, code-like or incompressible."""
    rng = random.Random(seed)
    if kind == "text":
        out = " ".join(rng.choices(words(), k=length // 5 + 1)).encode()
        return out[:length]
    data = rng.randbytes(length)
    return data.translate(CODE_TABLE) if kind == "code" else data


def plan_release(size, seed=1):
    """{path: (kind, length, seed)} totalling at least size bytes."""
    rng = random.Random(seed)
    files, total, n = {}, 0, 0
    for i in range(12):  # the tool's big libraries and data files, a quarter in all
        length = rng.randint(size // 96, size // 32)
        files[f"lib/lib{i:02d}.so"] = (rng.choice(["code", "code", "blob"]), length, rng.getrandbits(32))
        total += length
    while total < size:
        length = int(2 ** rng.uniform(8, 19))  # 256 B to 512 KiB, log-uniform
        kind = rng.choices(["text", "code", "blob"], weights=[45, 35, 20])[0]
        path = f"share/d{rng.randrange(60):02d}/s{rng.randrange(4)}/f{n:05d}.{kind[:3]}"
        files[path] = (kind, length, rng.getrandbits(32))
        total += length
        n += 1
    return files


def write_tree(root, plan, edits=None):
    """Writes the files of plan under root; edits maps a path to a function
    that turns the planned bytes into the release's."""
    edits = edits or {}
    for path, (kind, length, seed) in sorted(plan.items()):
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        data = content(kind, length, seed)
        if path in edits:
            data = edits[path](data)
        with open(full, "wb") as f:
            f.write(data)


def local_edit(seed):
    """Replaces a few hundred bytes somewhere in a file and inserts a few."""
    def edit(data):
        rng = random.Random(seed)
        at = rng.randrange(max(1, len(data)))
        replaced = rng.randint(64, 2048)
        return data[:at] + rng.randbytes(replaced + rng.randint(0, 512)) + data[at + replaced:]
    return edit


def next_release(old, seed=2):
    """The second release: about 1 % of the files changed (half edited in
    place, half rewritten), as many inserted and as many removed; one big
    library edited in three places. Returns (plan, edits, summary)."""
    rng = random.Random(seed)
    plan = dict(old)
    names = sorted(old)
    count = max(3, round(len(names) * 0.01) // 3)
    picked = rng.sample([n for n in names if not n.startswith("lib/")], 2 * count)
    changed, removed = picked[:count], picked[count:]
    edits = {}
    for i, path in enumerate(changed):
        kind, length, fseed = old[path]
        if i % 2:
            plan[path] = (kind, max(1, int(length * rng.uniform(0.9, 1.1))), rng.getrandbits(32))
        else:
            edits[path] = local_edit(rng.getrandbits(32))
    for path in removed:
        del plan[path]
    for i in range(count):
        length = int(2 ** rng.uniform(8, 19))
        kind = rng.choice(["text", "code", "blob"])
        plan[f"share/d{rng.randrange(60):02d}/new{i:03d}.{kind[:3]}"] = (kind, length, rng.getrandbits(32))
    big = "lib/lib03.so"
    three = [local_edit(rng.getrandbits(32)) for _ in range(3)]
    edits[big] = lambda data: three[2](three[1](three[0](data)))
    summary = {"files": len(names), "changed": count + 1, "inserted": count, "removed": count}
    return plan, edits, summary


def pack(tree, tar_path):
    # The same bytes for the same files: names sorted, times and owners fixed.
    subprocess.run(["tar", "--sort=name", "--mtime=@1700000000", "--owner=0", "--group=0",
                    "--numeric-owner", "--format=gnu", "--hard-dereference", "-cf", tar_path,
                    "-C", tree, "."], check=True)


def make_packages(work, size):
    """Both releases in every format: {label: (old path, new path)}."""
    old_plan = plan_release(size)
    new_plan, edits, summary = next_release(old_plan)
    packages = {}
    for release, plan, ed in (("1.0", old_plan, None), ("1.1", new_plan, edits)):
        tree = os.path.join(work, f"tree-{release}")
        write_tree(tree, plan, ed)
        pack(tree, os.path.join(work, f"tool-{release}.tar"))
        shutil.rmtree(tree)
    procs = []
    for label, suffix, compressor in FORMATS:
        pair = tuple(os.path.join(work, f"tool-{r}{suffix}") for r in ("1.0", "1.1"))
        packages[label] = pair
        if compressor:
            for release, out in zip(("1.0", "1.1"), pair):
                with open(os.path.join(work, f"tool-{release}.tar"), "rb") as src, open(out, "wb") as dst:
                    procs.append(subprocess.Popen(compressor, stdin=src, stdout=dst))
    for p in procs:
        if p.wait() != 0:
            raise SystemExit("bench: compressing a package failed")
    return packages, summary


def measure_chunking(build, packages, chunkings):
    """{label: [dict per chunking]} from bench/chunk_bench."""
    results = {}
    for label, (old, new) in packages.items():
        out = subprocess.run([os.path.join(build, "bench", "chunk_bench"), old, new, *chunkings],
                             capture_output=True, text=True, check=True).stdout
        results[label] = [dict(item.split("=") for item in line.split()) for line in out.splitlines()]
    return results


def median_run(timed, cmd, out, reps):
    """Runs cmd, which writes out, reps times: (median seconds of its whole
    process, less the setup_seconds and rehash_seconds it reports, bytes it
    reports or None, largest peak KiB, median rehash_seconds it reports or
    None)."""
    seconds, peaks, moved, rehash = [], [], None, []
    for _ in range(reps):
        if os.path.exists(out):
            os.remove(out)
        wall, peak, stdout = timed(cmd)
        fields = dict(w.split("=", 1) for w in stdout.split() if "=" in w)
        for untimed in ("setup_seconds", "rehash_seconds"):
            wall -= max(0.0, float(fields.get(untimed, 0)))
        seconds.append(wall)
        peaks.append(peak)
        if "bytes=" in stdout:
            moved = int(stdout.split("bytes=")[1].split()[0])
        if "rehash_seconds=" in stdout:
            rehash.append(float(stdout.split("rehash_seconds=")[1].split()[0]))
    return statistics.median(seconds), moved, max(peaks), statistics.median(rehash) if rehash else None


def measure_downloads(build, root, packages, where, base, reps, timed):
    """{(label, where): (full, differential or None)}, each (median seconds,
    bytes moved, peak KiB) over reps runs."""
    site = os.path.join(root, "site")
    out = os.path.join(root, "out")
    results = {}
    for label, (old, new) in packages.items():
        name = os.path.basename(new)
        updater.serve_package(build, old, new, site)
        sha, size = updater.sha256_of(new), os.path.getsize(new)
        url = f"{base}/{name}"
        check = ["--sha256", sha, "--size", str(size)]
        full = median_run(timed, [os.path.join(build, "bench", "download_bench"), url, out, *check],
                          out, reps[0])
        diff = None
        command = updater.differential_command(build, old, url, out, sha, size,
                                               os.path.join(site, name + ".index"))
        if command:
            diff = median_run(timed, command, out, reps[1])
        results[(label, where)] = (full, diff)
    if os.path.exists(out):
        os.remove(out)
    return results


MIB = 1 << 20


def report_chunking(size, summary, chunking):
    mib = MIB
    print(f"\nDifferential upgrades: {size / mib:.0f} MiB of files, {summary['files']} files; "
          f"the next release changes {summary['changed']}, inserts {summary['inserted']} "
          f"and removes {summary['removed']}")
    print(f"\n(a) By chunking (min/avg/max KiB): bytes to fetch and index size, in MiB and % of "
          f"the new package; time to chunk it")
    print(f"{'format':<27} {'package':>8} {'chunking':>11} {'fetch':>8} {'%':>6} {'ranges':>6} "
          f"{'index':>7} {'%':>6} {'fetch+index %':>13} {'chunk s':>8}")
    for label, rows in chunking.items():
        for r in rows:
            pkg = int(r["package_bytes"])
            fetch, index = int(r["fetch_bytes"]), int(r["index_bytes"])
            sizes = "/".join(str(int(x) >> 10) for x in r["chunking"].split("/"))
            print(f"{label:<27} {pkg / mib:8.1f} {sizes:>11} {fetch / mib:8.2f} "
                  f"{100 * fetch / pkg:6.2f} {r['ranges']:>6} {index / mib:7.3f} "
                  f"{100 * index / pkg:6.3f} {100 * (fetch + index) / pkg:13.2f} "
                  f"{float(r['chunk_seconds']):8.2f}", flush=True)


def home_line(rate, rtt):
    """The home line's row label, e.g. 'home line 10m shared, 20 ms RTT'."""
    seconds = shaper.parse_rtt(rtt)
    limit = f"{rate} shared" if shaper.parse_rate(rate) else "no rate limit"
    delay = f"{seconds * 1000:g} ms RTT" if seconds else "no delay"
    return f"home line {limit}, {delay}"


def report_downloads(downloads, rate, rtt, reps):
    mib = MIB
    print(f"\n(b) Wall time in seconds of the whole process, from its start (median of {reps['line'][0]} full and {reps['line'][1]} "
          f"differential runs through a home line, {rate} shared by all connections with a "
          f"{rtt} round trip; of {reps['loopback'][0]} and {reps['loopback'][1]} on loopback "
          f"without a limit) and peak resident memory in MiB; re-hash: what hashing the assembled "
          f"file again from the disk, once it is whole, would add to the differential time")
    width = max(len("where"), *(len(where) for _, where in downloads))
    print(f"{'format':<27} {'where':<{width}} {'full':>8} {'differential':>13} {'moved MiB':>10} "
          f"{'speed-up':>9} {'full MiB':>9} {'diff MiB':>9} {'re-hash':>8}")
    for (label, where), (full, diff) in downloads.items():
        if diff is None:
            print(f"{label:<27} {where:<{width}} {full[0]:8.2f} {'n/a':>13} {'n/a':>10} {'n/a':>9} "
                  f"{full[2] / 1024:9.1f} {'n/a':>9}")
        else:
            rehash = f"{diff[3]:8.2f}" if diff[3] is not None else f"{'n/a':>8}"
            print(f"{label:<27} {where:<{width}} {full[0]:8.2f} {diff[0]:13.2f} {diff[1] / mib:10.2f} "
                  f"{full[0] / diff[0]:9.1f} {full[2] / 1024:9.1f} {diff[2] / 1024:9.1f} {rehash}")
    if not any(d is not None for _, d in downloads.values()):
        print("  differential: n/a (this build has no bench/differential_bench yet)")


def run(build, root, size, rate, rtt, chunkings, start_nginx, free_port, timed):
    """The whole differential case, in root (which the caller removes);
    rate and rtt as bench/shaper.py takes them."""
    work = os.path.join(root, "packages")
    os.makedirs(work)
    started = time.monotonic()
    packages, summary = make_packages(work, size)
    print(f"bench: made both releases in every format in {time.monotonic() - started:.0f} s", flush=True)
    report_chunking(size, summary, measure_chunking(build, packages, chunkings))
    servers = []
    try:
        bases = []
        for where, shaped in ((home_line(rate, rtt), True), ("loopback, no limit", False)):
            port = free_port()
            server_root = os.path.join(root, f"nginx-{port}")
            os.makedirs(os.path.join(server_root, "site"))
            os.chmod(server_root, 0o755)
            servers.append(start_nginx(server_root, port, log=True))
            if shaped:
                proc, port = shaper.start(port, rate, rtt)
                servers.append(proc)
            bases.append((where, f"http://127.0.0.1:{port}", server_root))
        downloads = {}
        for (where, base, server_root), reps in zip(bases, (REPS["line"], REPS["loopback"])):
            downloads.update(measure_downloads(build, server_root, packages, where, base, reps, timed))
        side_by_side = peers.measure(build, root, packages,
                                     [(key, base, server_root) for key, (_, base, server_root)
                                      in zip(("line", "loopback"), bases)])
    finally:
        for proc in servers:
            proc.terminate()
            proc.wait()
    order = {label: i for i, (label, _, _) in enumerate(FORMATS)}
    downloads = dict(sorted(downloads.items(), key=lambda kv: (order[kv[0][0]], kv[0][1])))
    report_downloads(downloads, rate, rtt, REPS)
    peers.report(side_by_side, home_line(rate, rtt))
