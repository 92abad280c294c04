"""The updater's side of the differential benchmarks, which bench/differential.py
measures alone and bench/peers.py beside zsync, casync and zchunk: what is
served for its differential download (the new package, its index and its
fine index), the command that fetches it, and the digest every run's output
is checked by.
"""
import hashlib
import os
import subprocess


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def serve_package(build, old, new, site):
    """Puts the new package, its index and its fine index into the served
    folder site."""
    name = os.path.basename(new)
    if not os.path.exists(os.path.join(site, name)):
        os.link(new, os.path.join(site, name))
    index = os.path.join(site, name + ".index")
    subprocess.run([os.path.join(build, "bench", "chunk_bench"), old, new, "--write-index", index],
                   check=True, stdout=subprocess.DEVNULL)


def differential_command(build, old, url, out, sha, size, index_path):
    """The differential download of url (its index at url.index, served from
    index_path) from the base old into out, or None when the build has no
    differential_bench."""
    differential = os.path.join(build, "bench", "differential_bench")
    if not os.path.exists(differential):
        return None
    # What a version document would say of the index and the fine index,
    # from the served files: the updater does not fetch them to learn it.
    command = [differential, old, url, f"{url}.index", out, "--sha256", sha, "--size", str(size),
               "--index-size", str(os.path.getsize(index_path)), "--index-sha256", sha256_of(index_path)]
    fine = index_path[:-len(".index")] + ".fine"
    if os.path.exists(fine):
        command += ["--fine", f"{url}.fine", "--fine-size", str(os.path.getsize(fine))]
    # The compact index, as a document names it for updaters that read it.
    compact = index_path[:-len(".index")] + ".cindex"
    if os.path.exists(compact) and os.environ.get("UPGRADE_BENCH_TEXT_INDEX") != "1":
        command += ["--compact", f"{url}.cindex", "--compact-size", str(os.path.getsize(compact)),
                    "--compact-sha256", sha256_of(compact), "--sections", f"{url}.csections"]
    return command
