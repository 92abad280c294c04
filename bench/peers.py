"""Part (c) of the differential case: the updater's differential download
side by side with zsync, casync and zchunk on the same release pairs, from
the same nginx, through the same home line and on loopback.

Each tool gets what it serves made once per format (the updater: the
package and its index; zsync: zsyncmake -Z of the new package, which treats
a compressed package as opaque bytes as the updater does; casync: a blob
index and a chunk store made by `casync make`; zchunk: the new package's
.zck, with the old package's .zck kept locally as the seed). Every client
then rebuilds the new release from the old one:

    differential_bench OLD URL URL.index OUT ...    (as in part (b))
    zsync -i OLD -o OUT URL.zsync
    casync extract --seed=OLD --store=BASE/store BASE/new.caibx OUT
    zckdl --source=OLD.zck URL.zck

Bytes moved and requests come from nginx's access log (bytes_sent: headers
and bodies, control and index files included), the same for every tool.
Wall time is every client's whole process, from its start to its end, as
/usr/bin/time around it sees it; from the updater's only what it reports
as setup_seconds (saving the base's index, which an installation has
already left beside the base, as the old .zck is for zchunk) and
rehash_seconds (a second hash of the result, for part (b)'s column) are
taken off. CPU (user + system) and peak resident memory come from
/usr/bin/time too, except the updater's CPU, which it measures over its
upgrade alone. The whole download of the package by curl -s -o is a row of
its own, and every tool's time is also given as a share of it. The index
column is what each client fetches to learn the new release: the updater's
index (the compact one where it is served), zsync's control file, casync's
.caibx; zchunk's index is the head of its .zck. Under each table stand the
floors a delta of the two releases needs, by tools that read both files on
one machine (rsync's literal data at 1 KiB blocks, the patches of zstd
--patch-from and xdelta3), and what the updater moved against each. Every
output is checked against the release it should be. A tool that is missing,
fails, hangs or builds a wrong file reads n/a in its row, with the reason
below the table; the run goes on.
"""
import os
import re
import shutil
import signal
import statistics
import subprocess
import time

import updater

PACKAGES = ("zsync", "casync", "zchunk")
# What a delta of the two releases needs at least, by tools that read both
# files on one machine: the floor each format's table is held against.
FLOOR_PACKAGES = ("rsync", "xdelta3")
WHOLE = "whole download, curl -s -o"
# Runs per tool and format: the home line, then loopback (median of each).
REPS = {"line": 2, "loopback": 3}
# A client that takes longer than this has hung: its row reads n/a.
TIMEOUT = 900
MIB = 1 << 20


class Failed(Exception):
    """A tool that could not make or fetch its release; the message says why."""


def install():
    """Installs the peers that are missing. One that cannot be installed
    just reads n/a later."""
    missing = [p for p in PACKAGES + FLOOR_PACKAGES if "install ok installed" not in subprocess.run(
        ["dpkg-query", "-W", "-f=${Status}", p], capture_output=True, text=True).stdout]
    if not missing:
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    done = subprocess.run([*sudo, "apt-get", "install", "-y", "--no-install-recommends", *missing],
                          env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"),
                          stdout=subprocess.DEVNULL)
    if done.returncode != 0:
        print(f"bench: could not install {' '.join(missing)}; their rows will read n/a", flush=True)


def version_of(cmd, prefix):
    """'zsync 0.6.2' from the tool's version line, or just the name."""
    try:
        out = bounded(cmd, timeout=10)
    except Failed:
        return prefix
    for word in (out.stdout + out.stderr).split():
        if word[:1].isdigit() or word[:2] == "v0":
            return f"{prefix} {word.lstrip('v')}"
    return prefix


def why(program, done):
    """One line on why a command failed: its last line of errors, else its
    first line of output, else its exit status."""
    name = os.path.basename(program)
    errors = [l for l in done.stderr.splitlines()
              if l.strip() and not l.startswith(("TIME ", "Command exited"))]
    output = [l for l in done.stdout.splitlines() if l.strip()]
    line = errors[-1] if errors else output[0] if output else f"exit status {done.returncode}"
    line = line.removeprefix("/usr/bin/time: ")  # "cannot run zsync: No such file or directory"
    return line if line.startswith(name) else f"{name}: {line}"


def bounded(cmd, cwd=None, timeout=None):
    """Runs cmd in a process group of its own for at most timeout seconds
    (TIMEOUT by default): a tool that hangs is ended with all it started
    (under /usr/bin/time, the tool is a grandchild), and Failed says so."""
    try:
        proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, start_new_session=True)
    except OSError as error:
        raise Failed(f"{os.path.basename(cmd[0])}: {error.strerror}") from None
    try:
        out, err = proc.communicate(timeout=timeout or TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        name = os.path.basename(cmd[3] if cmd[0] == "/usr/bin/time" else cmd[0])
        raise Failed(f"{name} took longer than {timeout or TIMEOUT} s") from None
    return subprocess.CompletedProcess(cmd, proc.returncode, out, err)


def make(cmd, cwd=None):
    """Runs one preparing command; Failed with its last line of errors."""
    done = bounded(cmd, cwd)
    if done.returncode != 0:
        raise Failed(why(cmd[0], done))


# Each tool: prepare(ctx) makes what it serves in ctx["served"] (and any
# local seed in ctx["work"]) and returns what its client needs; fetch(ctx,
# prep, base, out_dir) returns (command, cwd, output path, expected sha256).
# base is the URL of ctx["served"]; ctx also holds old, new, name, build.

def updater_prepare(ctx):
    updater.serve_package(ctx["build"], ctx["old"], ctx["new"], ctx["served"])
    index = os.path.join(ctx["served"], ctx["name"])
    compact = index + ".cindex"
    return {"index": os.path.getsize(compact) if os.path.exists(compact) and
            os.environ.get("UPGRADE_BENCH_TEXT_INDEX") != "1" else os.path.getsize(index + ".index")}


def whole_prepare(ctx):
    served = os.path.join(ctx["served"], ctx["name"])
    if not os.path.exists(served):
        os.link(ctx["new"], served)


def whole_fetch(ctx, prep, base, out_dir):
    out = os.path.join(out_dir, ctx["name"])
    return ["curl", "-s", "-o", out, f"{base}/{ctx['name']}"], out_dir, out, ctx["sha"]


def updater_fetch(ctx, prep, base, out_dir):
    cmd = updater.differential_command(ctx["build"], ctx["old"], f"{base}/{ctx['name']}",
                                       os.path.join(out_dir, ctx["name"]), ctx["sha"],
                                       os.path.getsize(ctx["new"]),
                                       os.path.join(ctx["served"], ctx["name"] + ".index"))
    if cmd is None:
        raise Failed("this build has no bench/differential_bench")
    return cmd, None, os.path.join(out_dir, ctx["name"]), ctx["sha"]


def rebuild_prepare(ctx):
    """The content and its index beside a gzip package, as upgrade-publish
    release writes them, and the document's member that names them."""
    if not ctx["name"].endswith((".tar.gz", ".tar.zst")):
        raise Failed("only gzip and zstd packages are made again from their content")
    served = os.path.join(ctx["served"], ctx["name"])
    if not os.path.exists(served):
        os.link(ctx["new"], served)
    start = time.monotonic()
    make([os.path.join(ctx["build"], "bench", "repack_bench"), "publish", served])
    return {"made": time.monotonic() - start, "member": served + ".content.json"}


def rebuild_fetch(ctx, prep, base, out_dir):
    out = os.path.join(out_dir, ctx["name"])
    cmd = [os.path.join(ctx["build"], "bench", "repack_bench"), "fetch", ctx["old"], prep["member"],
           f"{base}/{ctx['name']}", out, "--sha256", ctx["sha"], "--size", str(os.path.getsize(ctx["new"]))]
    return cmd, None, out, ctx["sha"]


def zsync_prepare(ctx):
    served = os.path.join(ctx["served"], ctx["name"])
    if not os.path.exists(served):
        os.link(ctx["new"], served)
    make(["zsyncmake", "-Z", "-u", ctx["name"], "-o", served + ".zsync", ctx["new"]])
    return {"index": os.path.getsize(served + ".zsync")}


def zsync_fetch(ctx, prep, base, out_dir):
    out = os.path.join(out_dir, ctx["name"])
    return (["zsync", "-q", "-i", ctx["old"], "-o", out, f"{base}/{ctx['name']}.zsync"],
            out_dir, out, ctx["sha"])


def casync_prepare(ctx):
    make(["casync", "make", "--store=" + os.path.join(ctx["served"], "store"),
          os.path.join(ctx["served"], "new.caibx"), ctx["new"]])
    return {"index": os.path.getsize(os.path.join(ctx["served"], "new.caibx"))}


def casync_fetch(ctx, prep, base, out_dir):
    out = os.path.join(out_dir, ctx["name"])
    return (["casync", "extract", "--seed=" + ctx["old"], f"--store={base}/store",
             f"{base}/new.caibx", out], out_dir, out, ctx["sha"])


def zchunk_prepare(ctx):
    new_zck = os.path.join(ctx["served"], ctx["name"] + ".zck")
    old_zck = os.path.join(ctx["work"], "old.zck")
    make(["zck", "-o", old_zck, ctx["old"]])
    start = time.monotonic()
    make(["zck", "-o", new_zck, ctx["new"]])
    # The publisher makes only the new release's .zck; the old one is the
    # client's, made when it installed the old release.
    return {"old": old_zck, "sha": updater.sha256_of(new_zck), "size": os.path.getsize(new_zck),
            "made": time.monotonic() - start}


def zchunk_fetch(ctx, prep, base, out_dir):
    # zckdl writes the .zck under its own name into its working directory.
    return (["zckdl", "-q", "--source=" + prep["old"], f"{base}/{ctx['name']}.zck"],
            out_dir, os.path.join(out_dir, ctx["name"] + ".zck"), prep["sha"])


def tools():
    """(label, prepare, fetch) for the updater and each peer."""
    return [
        (WHOLE, whole_prepare, whole_fetch),
        ("this updater", updater_prepare, updater_fetch),
        ("this updater, rebuilt from the content", rebuild_prepare, rebuild_fetch),
        (version_of(["zsync", "-V"], "zsync"), zsync_prepare, zsync_fetch),
        (version_of(["casync", "--version"], "casync"), casync_prepare, casync_fetch),
        (version_of(["zck", "-V"], "zchunk"), zchunk_prepare, zchunk_fetch),
    ]


def log_entries(log, offset):
    """(requests, bytes sent) that nginx logged past offset. nginx writes a
    request's line when it finishes it, which may be a moment after the
    client has gone: wait until the log stops growing."""
    size, steady = -1, 0
    while steady < 3:
        time.sleep(0.05)
        now = os.path.getsize(log) if os.path.exists(log) else 0
        steady = steady + 1 if now == size else 0
        size = now
    requests = moved = 0
    with open(log, "rb") as f:
        f.seek(offset)
        for line in f:
            requests += 1
            moved += int(line.split()[1])
    return requests, moved


def floors(old, new, work):
    """{floor's name: bytes, or why it is n/a}: rsync's literal data at 1 KiB
    blocks, and the patches zstd --patch-from and xdelta3 make. Nothing
    moves over HTTP: each tool reads both releases here."""
    found = {}
    dest = os.path.join(work, "floor-dest")
    patch = os.path.join(work, "floor-patch")
    try:
        shutil.copyfile(old, dest)
        # Not --inplace: written in place, rsync cannot match the blocks that
        # an insertion has moved behind what it writes.
        done = bounded(["rsync", "--stats", "--no-whole-file", "--ignore-times", "-B", "1024", new, dest])
        literal = re.search(r"Literal data: ([\d,.]+) bytes", done.stdout)
        if done.returncode != 0 or not literal:
            raise Failed(why("rsync", done))
        found["rsync literal data, 1 KiB blocks"] = int(re.sub(r"[,.]", "", literal[1]))
    except Failed as error:
        found["rsync literal data, 1 KiB blocks"] = str(error)
    window = min(max(os.path.getsize(old), 1 << 24), 1 << 30)
    for name, cmd in (("zstd --patch-from", ["zstd", "-q", "-f", f"--patch-from={old}", new, "-o", patch]),
                      ("xdelta3", ["xdelta3", "-e", "-f", "-D", "-B", str(window), "-s", old, new, patch])):
        try:
            done = bounded(cmd)
            if done.returncode != 0:
                raise Failed(why(cmd[0], done))
            found[name] = os.path.getsize(patch)
        except Failed as error:
            found[name] = str(error)
    for path in (dest, patch):
        if os.path.exists(path):
            os.remove(path)
    return found


def run_once(cmd, cwd, log, out, sha):
    """Runs one client: wall s, CPU s, peak KiB, requests, bytes moved."""
    offset = os.path.getsize(log) if os.path.exists(log) else 0
    start = time.monotonic()
    done = bounded(["/usr/bin/time", "-f", "TIME %M %U %S", *cmd], cwd)
    wall = time.monotonic() - start
    times = [l for l in done.stderr.splitlines() if l.startswith("TIME ")]
    if done.returncode != 0 or not times:
        raise Failed(why(cmd[0], done))
    _, peak, user, system = times[-1].split()
    cpu = float(user) + float(system)
    # The process from its start, less what the updater's bench programs
    # say they did for the bench alone (see the module's comment).
    fields = dict(w.split("=", 1) for w in done.stdout.split() if "=" in w)
    for untimed in ("setup_seconds", "rehash_seconds"):
        wall -= max(0.0, float(fields.get(untimed, 0)))
    cpu = float(fields.get("cpu_seconds", cpu))
    if not os.path.exists(out) or updater.sha256_of(out) != sha:
        raise Failed(f"{os.path.basename(cmd[0])} built a file that is not the new release")
    requests, moved = log_entries(log, offset)
    return wall, cpu, int(peak), requests, moved


def measure_tool(ctx, prep, fetch, servers, out_dir):
    """One row: {moved, requests, line, loopback, cpu, peak}."""
    runs = {}
    for where, base, log, reps in servers:
        runs[where] = []
        for _ in range(reps):
            shutil.rmtree(out_dir, ignore_errors=True)
            os.makedirs(out_dir)
            cmd, cwd, out, sha = fetch(ctx, prep, base, out_dir)
            runs[where].append(run_once(cmd, cwd, log, out, sha))
    shutil.rmtree(out_dir, ignore_errors=True)
    line, loop = runs["line"], runs["loopback"]
    return {"line": statistics.median(r[0] for r in line),
            "loopback": statistics.median(r[0] for r in loop),
            "cpu": statistics.median(r[1] for r in loop),
            "peak": max(r[2] for r in line + loop),
            "requests": loop[0][3], "moved": loop[0][4]}


def measure(build, root, packages, servers):
    """{format label: (new package's size, [(tool, row, note or None) or
    (tool, None, reason)])}. servers: [(where, base URL, server root)] for
    "line" and "loopback"; each server's site gets the peers' files under
    peers/."""
    served_root = os.path.join(root, "peers-site")
    os.makedirs(served_root)
    for _, _, server_root in servers:
        os.symlink(served_root, os.path.join(server_root, "site", "peers"))
    results = {}
    table = tools()
    for i, (label, (old, new)) in enumerate(packages.items()):
        served = os.path.join(served_root, str(i))
        work = os.path.join(root, "peers-work", str(i))
        os.makedirs(served)
        os.makedirs(work)
        ctx = {"build": build, "old": old, "new": new, "name": os.path.basename(new),
               "served": served, "work": work, "sha": updater.sha256_of(new)}
        rows = []
        for tool, prepare, fetch in table:
            try:
                start = time.monotonic()
                prep = prepare(ctx)
                made = time.monotonic() - start
                subprocess.run(["chmod", "-R", "a+rX", served], check=True)  # nginx's workers read it
                where = [(w, f"{base}/peers/{i}", os.path.join(sr, "access.log"), REPS[w])
                         for w, base, sr in servers]
                row = measure_tool(ctx, prep, fetch, where, os.path.join(root, "peers-out"))
                row["made"] = made
                if isinstance(prep, dict):
                    row["made"] = prep.get("made", made)
                    if "size" in prep:
                        row["own"] = prep["size"]
                    if "index" in prep:
                        row["index"] = prep["index"]
                rows.append((tool, row))
            except (Failed, OSError, ValueError) as error:
                rows.append((tool, str(error)))
            print(f"bench: {label}: {tool} measured", flush=True)
        results[label] = (os.path.getsize(new), rows, floors(old, new, work))
        shutil.rmtree(served)
        shutil.rmtree(work)
    return results


def report(results, line_label):
    print(f"\n(c) Side by side: bytes moved (everything nginx sent, headers, control and index "
          f"files included; % of the new package), the index the client fetches to learn the "
          f"release, HTTP requests, wall seconds of the whole client process through the "
          f"{line_label} (median of {REPS['line']}) and on loopback (median of "
          f"{REPS['loopback']}), each also as a share of the whole download's (/whole), CPU "
          f"seconds of the client (user + system, on loopback), its peak resident MiB, and the "
          f"seconds the publisher spends making what it serves")
    for label, (size, rows, floor) in results.items():
        print(f"\n{label}: new package {size / MIB:.1f} MiB")
        whole = next((row for tool, row in rows if tool == WHOLE and not isinstance(row, str)), None)
        width = max(len(tool) for tool, _ in rows)
        print(f"  {'tool':<{width}} {'moved MiB':>9} {'moved %':>8} {'index KiB':>9} {'requests':>8} "
              f"{'line s':>7} {'/whole':>6} {'loopback s':>10} {'/whole':>6} {'CPU s':>6} "
              f"{'peak MiB':>8} {'make s':>7}")
        reasons = []
        for tool, row in rows:
            if isinstance(row, str):
                print(f"  {tool:<{width}} {'n/a':>9} {'n/a':>8} {'n/a':>9} {'n/a':>8} {'n/a':>7} {'n/a':>6} "
                      f"{'n/a':>10} {'n/a':>6} {'n/a':>6} {'n/a':>8} {'n/a':>7}")
                reasons.append(f"  {tool}: {row}")
                continue
            index = f"{row['index'] / 1024:9.1f}" if "index" in row else f"{'n/a':>9}"
            line_share = f"{row['line'] / whole['line']:6.2f}" if whole else f"{'n/a':>6}"
            loop_share = f"{row['loopback'] / whole['loopback']:6.2f}" if whole else f"{'n/a':>6}"
            print(f"  {tool:<{width}} {row['moved'] / MIB:9.2f} {100 * row['moved'] / size:8.2f} {index} "
                  f"{row['requests']:8d} {row['line']:7.2f} {line_share} {row['loopback']:10.2f} "
                  f"{loop_share} {row['cpu']:6.2f} {row['peak'] / 1024:8.1f} {row['made']:7.2f}")
            if "own" in row:
                reasons.append(f"  {tool}: its .zck is {row['own'] / MIB:.1f} MiB "
                               f"({100 * row['own'] / size:.1f} % of the package); it moved "
                               f"{100 * row['moved'] / row['own']:.2f} % of its .zck")
        for line in reasons:
            print(line)
        updater_row = next((row for tool, row in rows if tool == "this updater" and
                            not isinstance(row, str)), None)
        for name, found in floor.items():
            if isinstance(found, str):
                print(f"  floor, {name}: n/a ({found})")
                continue
            times = f"; this updater moved {updater_row['moved'] / found:.2f} times as much" \
                if updater_row and found else ""
            print(f"  floor, {name}: {found / MIB:.3f} MiB ({100 * found / size:.3f} %){times}")
