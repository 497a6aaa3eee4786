"""The marivue command: browse and convert an archive of scenes.

    marivue catalog ARCHIVE OUTPUT
    marivue convert ARCHIVE OUTPUT --to netcdf|zarr|cog

ARCHIVE is a folder (searched recursively), a glob pattern in quotes, or
a file; several may be given before OUTPUT. Inputs are only read. Each
file written goes to a hidden name first and is renamed into place when
whole. A line per skipped file names it and why; a summary ends the run.

Exit status: 0 when every file was done, 1 when any file was skipped or
failed or the archive holds no files, 2 for a command line that cannot be
run.
"""
import argparse
import os
import sys
import time

from ._progress import bar_text

EXIT_OK, EXIT_SKIPPED, EXIT_USAGE = 0, 1, 2


class Progress:
    """A one-line progress bar on standard error, drawn only on a terminal
    or when asked (--progress), never when told not to (--no-progress)."""

    def __init__(self, label, enabled):
        self.label = label
        self.enabled = enabled
        self.started = time.monotonic()
        self.drawn = False
        self.last = 0.0

    def __call__(self, done, total):
        if not self.enabled or total == 0:
            return
        now = time.monotonic()
        if done < total and now - self.last < 0.1:
            return
        self.last = now
        elapsed = now - self.started
        rate = f" {done / elapsed:.1f}/s" if elapsed > 0 and done else ""
        sys.stderr.write(bar_text(self.label, done, total) + rate)
        sys.stderr.flush()
        self.drawn = True

    def clear(self):
        """Ends the bar's line, so that later lines start afresh."""
        if self.drawn:
            sys.stderr.write("\n")
            sys.stderr.flush()
            self.drawn = False


def _progress_wanted(args):
    if args.progress is not None:
        return args.progress
    return sys.stderr.isatty()


def _skip_printer(progress):
    def on_skip(path, reason):
        progress.clear()
        print(f"marivue: skipped {path}: {reason}", file=sys.stderr)
    return on_skip


def _archive(args):
    return args.archive[0] if len(args.archive) == 1 else args.archive


def run_catalog(args):
    from . import catalog
    progress = Progress("catalog", _progress_wanted(args))
    report = catalog.write(_archive(args), args.output, workers=args.workers, progress=progress,
                           on_skip=_skip_printer(progress), title=args.title)
    progress.clear()
    done = len(report.written) + len(report.unchanged)
    if done + len(report.skipped) == 0:
        print(f"marivue: no files in {' '.join(args.archive)}", file=sys.stderr)
        return EXIT_SKIPPED
    print(f"marivue catalog: {done} scenes in {os.path.join(args.output, 'catalog.json')} "
          f"({len(report.written)} written, {len(report.unchanged)} unchanged, "
          f"{len(report.removed)} removed), {len(report.skipped)} skipped", file=sys.stderr)
    return EXIT_SKIPPED if report.failed else EXIT_OK


def run_convert(args):
    from . import convert
    progress = Progress(f"convert to {args.to}", _progress_wanted(args))
    report = convert.convert(_archive(args), args.output, args.to, workers=args.workers,
                             scheduler=args.scheduler, progress=progress,
                             on_skip=_skip_printer(progress))
    progress.clear()
    if len(report.converted) + len(report.unchanged) + len(report.skipped) == 0:
        print(f"marivue: no files in {' '.join(args.archive)}", file=sys.stderr)
        return EXIT_SKIPPED
    print(f"marivue convert: {len(report.converted)} scenes to {args.to} in {args.output} "
          f"({len(report.outputs)} files or stores written, {len(report.unchanged)} scenes "
          f"already there), {len(report.skipped)} skipped", file=sys.stderr)
    return EXIT_SKIPPED if report.failed else EXIT_OK


def parser():
    top = argparse.ArgumentParser(
        prog="marivue", description="Browse and convert an archive of marivue datasets.",
        epilog="Exit status: 0 when every file was done, 1 when any was skipped or failed or "
               "none was found, "
               "2 for a wrong command line.")
    commands = top.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    def common(sub):
        sub.add_argument("archive", nargs="+", metavar="ARCHIVE",
                         help="a folder (searched recursively), a glob pattern or a file")
        sub.add_argument("output", metavar="OUTPUT", help="the folder to write into")
        sub.add_argument("--workers", type=int, default=None, metavar="N",
                         help="threads that work at once (default: the machine's cores)")
        bar = sub.add_mutually_exclusive_group()
        bar.add_argument("--progress", action="store_true", default=None,
                         help="draw a progress bar on standard error even when it is no terminal")
        bar.add_argument("--no-progress", dest="progress", action="store_false",
                         help="draw no progress bar")

    sub = commands.add_parser(
        "catalog", help="write a STAC catalogue with thumbnails and a map page",
        description="Writes a STAC 1.0.0 catalogue of the archive's scenes into OUTPUT: "
                    "catalog.json, an item and a thumbnail per scene, and index.html, a map "
                    "page that works from the file system. Run again on a grown archive, it "
                    "describes only new and changed files.")
    common(sub)
    sub.add_argument("--title", help="the catalogue's title")
    sub.set_defaults(run=run_catalog)

    sub = commands.add_parser(
        "convert", help="convert the scenes to CF netCDF-4, Zarr or Cloud-Optimized GeoTIFF",
        description="Converts the archive's scenes: --to netcdf, one CF-1.8 netCDF-4 file per "
                    "scene; --to zarr, one Zarr store per grid with the scenes along time, "
                    "appended to on later runs; --to cog, one Cloud-Optimized GeoTIFF per scene "
                    "and variable. The work runs on dask, on threads unless --scheduler names "
                    "a dask.distributed scheduler.")
    common(sub)
    sub.add_argument("--to", required=True, choices=("netcdf", "zarr", "cog"), help="the format")
    sub.add_argument("--scheduler", metavar="ADDRESS",
                     help="a dask.distributed scheduler, e.g. tcp://127.0.0.1:8786")
    sub.set_defaults(run=run_convert)
    return top


def main(argv=None):
    args = parser().parse_args(argv)
    if args.workers is not None and args.workers < 1:
        print("marivue: --workers must be at least 1", file=sys.stderr)
        return EXIT_USAGE
    inputs = [os.path.abspath(a) for a in args.archive if not any(c in a for c in "*?[")]
    if os.path.abspath(args.output) in inputs and os.path.isfile(os.path.abspath(args.output)):
        print(f"marivue: {args.output}: the output is an input", file=sys.stderr)
        return EXIT_USAGE
    if os.path.exists(args.output) and not os.path.isdir(args.output):
        print(f"marivue: {args.output}: not a folder", file=sys.stderr)
        return EXIT_USAGE
    try:
        return args.run(args)
    except KeyboardInterrupt:
        print("marivue: interrupted", file=sys.stderr)
        return 130
    except (OSError, RuntimeError) as error:
        print(f"marivue: {error}", file=sys.stderr)
        return EXIT_SKIPPED
