#!/usr/bin/env python3
"""Extract the metadata and every frame of many Kestrane projects on a Dask
cluster, one task per project file.

    python examples/farm_extract.py --out DIR [--scheduler ADDRESS] FILE...

FILE may be a project file or a directory, searched for *.kesp files. Each
task, on a worker:

    kesp info --json FILE                 -> DIR/<name>/info.json
    Kespy.KesFile(FILE).export(DIR/<name>) -> DIR/<name>/dump_<clip>/<layer>/*.png

(the export writes what `kesp dump FILE -C DIR/<name>` would write, in the
worker's own process)
where <name> is the file's name without .kesp (made unique with -2, -3, ...
when two files share it; a name starting with "." gets a "_" in front). A
file given twice (or found twice) is exported once. Each file's directory is
written afresh in a scratch directory beside it (".<name>.new-<random>": a
dot name, which no project's directory has), and takes the old one's place
when the task succeeds: it never holds frames of an earlier run. A task that
fails leaves the last good export in place. DIR/manifest.csv has one row per
file with the columns

    file       the project file
    output     its directory in DIR
    clips      clips in the project (empty when its metadata was not read)
    layers     layers in all clips
    frames     frames the layers hold
    png_files  PNG files in its directory
    bytes      bytes of those PNG files
    seconds    time the task took on its worker
    problems   the file's integrity report ("severity kind: message", joined
               by " | "; empty for a sound file)
    error      why the file failed; empty when it went well

A run into a DIR that holds a manifest updates the rows of the files it ran
(which keep their directories) and keeps the other rows; new files are
added at the end, in the order given. A damaged file (one whose integrity
report holds a "damaged" problem) fails unless --accept-damaged is given;
then every frame that decodes is exported and each one that does not is
skipped. --frames, --name, --number-from, --windows-names,
--memory-limit and --skip-existing are those of kesp dump (KesFile.export
takes the same options); with --skip-existing a task works in the file's
directory itself, adding to it, and leaves alone every file the
directory's manifest shows to hold its frame. The password is masked in info.json, as kesp info --json masks
it. A file that fails (damaged,
unreadable, or a task lost with its worker) is reported in its row and never
stops the others; the exit status is 1 when any file of this run failed.

Without --scheduler a LocalCluster runs on this machine (--workers worker
processes, one task at a time each). With --scheduler ADDRESS the tasks go to
that cluster's workers, which need Kespy installed (the module, and kesp for
the metadata) and must see the input files and DIR at the same paths as
this machine.
"""
import argparse
import csv
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import time
import uuid
from pathlib import Path

MANIFEST_COLUMNS = ["file", "output", "clips", "layers", "frames", "png_files", "bytes", "seconds",
                    "problems", "error"]


# ---------------------------------------------------------------- on a worker

def find_kesp(given):
    """The kesp program: as given, else the one installed beside this
    worker's Python (where pip puts the scripts of Kespy), else on PATH."""
    if given:
        return given
    beside = os.path.join(sysconfig.get_path("scripts"), "kesp")
    if os.access(beside, os.X_OK):
        return beside
    found = shutil.which("kesp")
    if found is None:
        raise FileNotFoundError("kesp not found: install Kespy on the worker or pass --kesp")
    return found


def run_kesp(kesp, *args):
    return subprocess.run([kesp, *args], capture_output=True, text=True, errors="replace")


def kesp_error(what, result):
    """The message of a failed kesp run: its JSON error object if it printed
    one, else the last line it wrote to standard error."""
    for line in result.stdout.splitlines():
        try:
            error = json.loads(line).get("error")
        except (ValueError, AttributeError):
            continue
        if error:
            return f"kesp {what} exited {result.returncode}: {error.get('message', error)}"
    lines = result.stderr.strip().splitlines()
    return f"kesp {what} exited {result.returncode}" + (f": {lines[-1]}" if lines else "")


def export_frames(path, out_dir, jobs, export_options):
    """The frames of one project file as PNG files in `out_dir`, through
    the module; raises RuntimeError saying why when not all were written."""
    import Kespy

    options = dict(export_options)
    memory_limit = options.pop("memory_limit", None)
    if memory_limit is not None:
        # The worker process runs one task at a time: the limit is its own.
        Kespy.set_memory_limit(memory_limit)
    try:
        with Kespy.KesFile(path) as kf:
            summary = kf.export(out_dir, jobs=jobs, **options)
    except Exception as exc:
        raise RuntimeError(f"export stopped: {exc}") from exc
    if summary.failed:
        n = len(summary.failed)
        raise RuntimeError(f"{n} PNG file{'' if n == 1 else 's'} could not be written, "
                           f"the first {summary.failed[0]}")


def project_counts(meta):
    layers = [layer for clip in meta["clips"] for layer in clip["layers"]]
    return {"clips": len(meta["clips"]), "layers": len(layers),
            "frames": sum(layer["frame_count"] for layer in layers)}


def written_pngs(out_dir):
    sizes = [p.stat().st_size for p in Path(out_dir).rglob("*.png") if p.is_file()]
    return {"png_files": len(sizes), "bytes": sum(sizes)}


def problems_text(meta):
    return " | ".join(f"{p['severity']} {p['kind']}: {p['message']}" for p in meta.get("problems", []))


def scratch_dir(out_dir, what):
    """A name beside `out_dir` for this task alone: a dot name, which no
    output directory has (output_names), with a random part."""
    parent, name = os.path.split(out_dir)
    return os.path.join(parent, f".{name}.{what}-{uuid.uuid4().hex}")


def replace_dir(new_dir, out_dir):
    """`new_dir` takes the place of `out_dir` (whatever it held)."""
    old = scratch_dir(out_dir, "old")
    if os.path.lexists(out_dir):
        os.rename(out_dir, old)
    os.rename(new_dir, out_dir)
    shutil.rmtree(old, ignore_errors=True)


def extract(path, out_dir, kesp=None, jobs=None, accept_damaged=False, export_options=None):
    """One task: metadata and frames of one project file into `out_dir`,
    written afresh; when it fails, `out_dir` keeps what it held. Never
    raises: a failure is reported in the row's `error`."""
    started = time.perf_counter()
    skip_existing = bool((export_options or {}).get("skip_existing"))
    row = {"file": path, "output": out_dir, "clips": "", "layers": "", "frames": "", "problems": "",
           "error": ""}
    new_dir = scratch_dir(out_dir, "new")
    try:
        kesp = find_kesp(kesp)
        # The metadata and the integrity report of every file that reads at
        # all; whether a damaged file goes on is decided here.
        info = run_kesp(kesp, "info", "--json", "--accept-damaged", path)
        if info.returncode != 0:
            raise RuntimeError(kesp_error("info", info))
        meta = json.loads(info.stdout)
        # Resuming works in the directory itself, where the manifest of
        # the earlier runs is; files are only added or replaced whole.
        work_dir = out_dir if skip_existing else new_dir
        os.makedirs(work_dir, exist_ok=skip_existing)
        partial = os.path.join(work_dir, f".info.json.{uuid.uuid4().hex}")
        with open(partial, "w", encoding="utf-8") as fh:
            json.dump(meta, fh, indent=1, ensure_ascii=False)
        os.replace(partial, os.path.join(work_dir, "info.json"))
        row.update(project_counts(meta))
        row["problems"] = problems_text(meta)
        damaged = [p for p in meta.get("problems", []) if p["severity"] == "damaged"]
        if damaged and not accept_damaged:
            raise RuntimeError(f"damaged: {damaged[0]['message']} (--accept-damaged exports it anyway)")
        export_frames(path, work_dir, jobs, dict(export_options or {}, accept_damaged=accept_damaged))
        if not skip_existing:
            replace_dir(new_dir, out_dir)
    except Exception as exc:  # reported in the manifest, never raised
        row["error"] = str(exc) or type(exc).__name__
        if os.path.isdir(out_dir):
            row["error"] += " (the directory keeps the export of an earlier run)"
    shutil.rmtree(new_dir, ignore_errors=True)
    row.update(written_pngs(out_dir) if os.path.isdir(out_dir) else {"png_files": 0, "bytes": 0})
    row["seconds"] = round(time.perf_counter() - started, 3)
    return row


# ---------------------------------------------------------------- on the client

def project_files(inputs):
    """Files as given; directories replaced by the *.kesp files below them,
    sorted; each file once, where it first comes. Paths are made absolute so
    that workers elsewhere find them."""
    files, seen = [], set()
    for given in inputs:
        path = Path(given).absolute()
        found = sorted(p for p in path.rglob("*.kesp") if p.is_file()) if path.is_dir() else [path]
        for p in found:
            key = os.path.realpath(p)
            if key not in seen:
                seen.add(key)
                files.append(p)
    return files


def output_names(files, earlier=()):
    """One directory name per file: the one an earlier manifest row gave it,
    else its name without .kesp, unique among all of them."""
    given = {row["file"]: os.path.basename(row.get("output") or "") for row in earlier}
    running = {str(path) for path in files}
    used = {name for file, name in given.items() if name and file not in running}
    names = []
    for path in files:
        name = given.get(str(path))
        if not name or name in used:
            stem = path.name[:-len(".kesp")] if path.name.endswith(".kesp") else path.name
            if stem == "":
                stem = "project"
            if stem.startswith("."):
                # Dot names are the tasks' scratch directories.
                stem = "_" + stem
            name, n = stem, 1
            while name in used:
                n += 1
                name = f"{stem}-{n}"
        used.add(name)
        names.append(name)
    return names


def failed_task_row(path, exc):
    """The row of a task that ended without a result (its worker died)."""
    return {"file": str(path), "output": "", "clips": "", "layers": "", "frames": "", "png_files": "",
            "bytes": "", "seconds": "", "problems": "", "error": f"task failed: {exc!r}"}


def run_on_cluster(client, files, names, out, kesp, jobs, accept_damaged, export_options):
    from dask.distributed import as_completed

    futures = {}
    for index, (path, name) in enumerate(zip(files, names)):
        future = client.submit(extract, str(path), str(out / name), kesp, jobs, accept_damaged, export_options,
                               key=f"extract-{index}-{name}", pure=False)
        futures[future] = index
    rows = [None] * len(files)
    for future in as_completed(futures):
        index = futures[future]
        try:
            row = future.result()
        except Exception as exc:
            row = failed_task_row(files[index], exc)
            row["output"] = str(out / names[index])
        rows[index] = row
        status = f"failed: {row['error']}" if row["error"] else f"{row['png_files']} PNG files"
        print(f"{row['file']}: {status}", flush=True)
    return rows


def read_manifest(path):
    """The rows of an earlier run's manifest (none when there is none)."""
    try:
        with open(path, newline="", encoding="utf-8") as fh:
            return [row for row in csv.DictReader(fh) if row.get("file")]
    except FileNotFoundError:
        return []


def merged_rows(earlier, rows):
    """The earlier rows with those of this run's files replaced, then the
    rows of files new to the manifest."""
    fresh = {row["file"]: row for row in rows}
    merged = [fresh.pop(row["file"], row) for row in earlier]
    return merged + [row for row in rows if row["file"] in fresh]


def write_manifest(path, rows):
    partial = f"{path}.partial"
    with open(partial, "w", newline="", encoding="utf-8") as fh:
        writer = csv.DictWriter(fh, fieldnames=MANIFEST_COLUMNS, restval="", extrasaction="ignore")
        writer.writeheader()
        writer.writerows(rows)
    os.replace(partial, path)


def read_size(text):
    """SIZE of --memory-limit, as kesp reads it: digits, then an optional K,
    M, G or T (powers of 1024), optionally followed by B or iB."""
    match = re.fullmatch(r"(\d+)([KMGT]?)(I?B)?", text.upper())
    if not match or (match.group(3) and not match.group(2) and match.group(3) != "B"):
        raise argparse.ArgumentTypeError(f"'{text}' is not a size (e.g. 512M, 4G)")
    return int(match.group(1)) << (10 * " KMGT".index(match.group(2) or " "))


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="Extract metadata and frames of Kestrane projects on a Dask cluster.")
    parser.add_argument("files", nargs="+", metavar="FILE", help="project file or directory")
    parser.add_argument("--out", required=True, metavar="DIR", help="output directory")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of a running Dask scheduler (default: a LocalCluster)")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1, metavar="N",
                        help="LocalCluster worker processes (default: the number of processors)")
    parser.add_argument("--jobs", type=int, metavar="N",
                        help="threads of each file's export (default: processors / workers "
                             "with a LocalCluster, one per processor of the worker on a cluster)")
    parser.add_argument("--accept-damaged", action="store_true",
                        help="export every frame of a damaged file that decodes, instead of failing it")
    parser.add_argument("--frames", metavar="SPEC",
                        help="only these timeline frames, as kesp dump --frames takes them (N, A-B, B-A, "
                             "A-BxN, joined by commas or spaces)")
    parser.add_argument("--name", metavar="TEMPLATE",
                        help="file names as kesp dump --name takes them, e.g. '{clip}/{layer}.####.png'")
    parser.add_argument("--number-from", choices=["timeline", "project"], default="timeline",
                        help="number files by timeline frame, or plus the project's start frame")
    parser.add_argument("--skip-existing", action="store_true",
                        help="resume: work in each file's directory and leave alone the files its manifest "
                             "shows to hold their frames (as kesp dump --skip-existing)")
    parser.add_argument("--windows-names", action="store_true",
                        help="names that Windows and SMB shares accept")
    parser.add_argument("--memory-limit", type=read_size, metavar="SIZE",
                        help="memory limit of each worker's export, as kesp takes it (e.g. 512M, 4G)")
    parser.add_argument("--kesp", metavar="PATH",
                        help="the kesp program that reads the metadata on the workers (default: "
                             "the one installed with Kespy, else kesp on PATH)")
    args = parser.parse_args(argv)
    if args.workers < 1 or (args.jobs is not None and args.jobs < 1):
        parser.error("--workers and --jobs take a number of at least 1")
    return args


def export_options(args):
    """The keywords of KesFile.export that the options give."""
    options = {"number_from": args.number_from, "windows_names": args.windows_names,
               "skip_existing": args.skip_existing}
    for key in ("frames", "name", "memory_limit"):
        if getattr(args, key) is not None:
            options[key] = getattr(args, key)
    return options


def main(argv=None):
    args = parse_args(argv)
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError as exc:
        print(f"kesp-farm needs Dask, which is not installed ({exc}); install it with: "
              "pip install 'kespy[farm]'", file=sys.stderr)
        return 2

    files = project_files(args.files)
    out = Path(args.out).absolute()
    out.mkdir(parents=True, exist_ok=True)
    earlier = read_manifest(out / "manifest.csv")
    names = output_names(files, earlier)
    if args.scheduler:
        with Client(args.scheduler) as client:
            rows = run_on_cluster(client, files, names, out, args.kesp, args.jobs, args.accept_damaged,
                                  export_options(args))
    else:
        jobs = args.jobs or max(1, (os.cpu_count() or 1) // args.workers)
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            rows = run_on_cluster(client, files, names, out, args.kesp, jobs, args.accept_damaged,
                                  export_options(args))
    write_manifest(out / "manifest.csv", merged_rows(earlier, rows))
    failed = sum(1 for row in rows if row["error"])
    files_word = "file" if len(rows) == 1 else "files"
    print(f"{len(rows)} {files_word}, {failed} failed; manifest: {out / 'manifest.csv'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
