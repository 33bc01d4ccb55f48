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
when two files share it). DIR/manifest.csv gets one row per file, in the
order the files were given, with the columns

    file       the project file
    clips      clips in the project (empty when its metadata was not read)
    layers     layers in all clips
    frames     frames the layers hold
    png_files  PNG files written
    bytes      bytes of those PNG files
    seconds    time the task took on its worker
    error      why the file failed; empty when it went well

A file that fails (damaged, unreadable, or a task lost with its worker) is
reported in its row and never stops the others; the exit status is 1 when
any file failed.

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
import shutil
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

MANIFEST_COLUMNS = ["file", "clips", "layers", "frames", "png_files", "bytes", "seconds", "error"]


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


def export_frames(path, out_dir, jobs):
    """The frames of one project file as PNG files in `out_dir`, through
    the module; raises RuntimeError saying why when not all were written."""
    import Kespy

    try:
        with Kespy.KesFile(path) as kf:
            summary = kf.export(out_dir, jobs=jobs)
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


def extract(path, out_dir, kesp=None, jobs=None):
    """One task: metadata and frames of one project file into `out_dir`.
    Never raises: a failure is reported in the row's `error`."""
    started = time.perf_counter()
    row = {"file": path, "clips": "", "layers": "", "frames": "", "error": ""}
    try:
        kesp = find_kesp(kesp)
        info = run_kesp(kesp, "info", "--json", path)
        if info.returncode != 0:
            raise RuntimeError(kesp_error("info", info))
        meta = json.loads(info.stdout)
        os.makedirs(out_dir, exist_ok=True)
        with open(os.path.join(out_dir, "info.json"), "w", encoding="utf-8") as fh:
            json.dump(meta, fh, indent=1, ensure_ascii=False)
        row.update(project_counts(meta))
        export_frames(path, out_dir, jobs)
    except Exception as exc:  # reported in the manifest, never raised
        row["error"] = str(exc) or type(exc).__name__
    row.update(written_pngs(out_dir))
    row["seconds"] = round(time.perf_counter() - started, 3)
    return row


# ---------------------------------------------------------------- on the client

def project_files(inputs):
    """Files as given; directories replaced by the *.kesp files below them,
    sorted. Paths are made absolute so that workers elsewhere find them."""
    files = []
    for given in inputs:
        path = Path(given).absolute()
        if path.is_dir():
            files += sorted(p for p in path.rglob("*.kesp") if p.is_file())
        else:
            files.append(path)
    return files


def output_names(files):
    """One directory name per file: its name without .kesp, unique."""
    names, used = [], set()
    for path in files:
        stem = path.name[:-len(".kesp")] if path.name.endswith(".kesp") else path.name
        if stem in ("", ".", ".."):
            stem = "project"
        name, n = stem, 1
        while name in used:
            n += 1
            name = f"{stem}-{n}"
        used.add(name)
        names.append(name)
    return names


def failed_task_row(path, exc):
    """The row of a task that ended without a result (its worker died)."""
    return {"file": str(path), "clips": "", "layers": "", "frames": "", "png_files": "",
            "bytes": "", "seconds": "", "error": f"task failed: {exc!r}"}


def run_on_cluster(client, files, out, kesp, jobs):
    from dask.distributed import as_completed

    futures = {}
    for index, (path, name) in enumerate(zip(files, output_names(files))):
        future = client.submit(extract, str(path), str(out / name), kesp, jobs,
                               key=f"extract-{index}-{name}", pure=False)
        futures[future] = index
    rows = [None] * len(files)
    for future in as_completed(futures):
        index = futures[future]
        try:
            row = future.result()
        except Exception as exc:
            row = failed_task_row(files[index], exc)
        rows[index] = row
        status = f"failed: {row['error']}" if row["error"] else f"{row['png_files']} PNG files"
        print(f"{row['file']}: {status}", flush=True)
    return rows


def write_manifest(path, rows):
    with open(path, "w", newline="", encoding="utf-8") as fh:
        writer = csv.DictWriter(fh, fieldnames=MANIFEST_COLUMNS)
        writer.writeheader()
        writer.writerows(rows)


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
    parser.add_argument("--kesp", metavar="PATH",
                        help="the kesp program that reads the metadata on the workers (default: "
                             "the one installed with Kespy, else kesp on PATH)")
    args = parser.parse_args(argv)
    if args.workers < 1 or (args.jobs is not None and args.jobs < 1):
        parser.error("--workers and --jobs take a number of at least 1")
    return args


def main(argv=None):
    args = parse_args(argv)
    from dask.distributed import Client, LocalCluster

    files = project_files(args.files)
    out = Path(args.out).absolute()
    out.mkdir(parents=True, exist_ok=True)
    if args.scheduler:
        with Client(args.scheduler) as client:
            rows = run_on_cluster(client, files, out, args.kesp, args.jobs)
    else:
        jobs = args.jobs or max(1, (os.cpu_count() or 1) // args.workers)
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            rows = run_on_cluster(client, files, out, args.kesp, jobs)
    write_manifest(out / "manifest.csv", rows)
    failed = sum(1 for row in rows if row["error"])
    files_word = "file" if len(rows) == 1 else "files"
    print(f"{len(rows)} {files_word}, {failed} failed; manifest: {out / 'manifest.csv'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
