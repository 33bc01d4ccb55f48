#!/usr/bin/env python3
"""An OpenTimelineIO timeline of a project's export, for editorial; what
`kesp otio` runs (installed beside the module as kesp_otio, the command
kesp-otio).

    kesp otio FILE [-C DIR | -o OUT.otio] [--mark | --frames SPEC]
              [--name TEMPLATE] [--number-from timeline|project] [--windows-names]

The options are those of `kesp dump` and mean the same: the timeline refers
to exactly the files `kesp dump FILE` with them writes, as KesFile.export
names them (KesFile.export_files), without decoding or writing a frame.

-C DIR: the export is in DIR (as `kesp dump FILE -C DIR` writes it) and the
timeline is written beside it as DIR/<file name without .kesp>.otio.
-o OUT.otio: the export is in the current directory (as `kesp dump FILE`
writes it) and the timeline is written as OUT.otio. Neither: -C . . Media
references are relative URLs, from the timeline's directory to the files,
so a timeline and its export move together.

The timeline: its tracks stack holds one track, named after the file, of
one stack per clip (clip after clip); a clip's stack holds one track per
layer, in the clip's order. A layer's track starts at the clip's first
frame (the earliest frame any of its layers writes, or its mark-in), holds a
clip per run of consecutive frames written and gaps where none is, and is
padded to the clip's end, so the layers of a clip line up. Each clip's media
is an image-sequence reference (base URL, name prefix and suffix, start frame
= the first file's number, frame step 1, zero padding, the project's rate);
times are file numbers at that rate. Where the name template does not put the
number in one place between a fixed prefix and suffix, every frame becomes a
one-frame clip with an external reference to its file. A clip's mark-in and
mark-out, where set, become its stack's source range. A project without a
frame rate (none stored, or not above 0) gets 24, with a line saying so.

A damaged file is refused, as kesp dump refuses it.

Exit status: 0 written, 2 wrong command line, 3 FILE missing or unreadable,
4 FILE not a readable project or damaged, 5 the timeline could
not be written, 8 OpenTimelineIO is not installed.
"""
import argparse
import math
import os
import sys
import urllib.parse

EXIT_BAD_INPUT = 3
EXIT_DAMAGED = 4
EXIT_BAD_OUTPUT = 5
EXIT_NO_OTIO = 8
DEFAULT_RATE = 24.0
INSTALL_HINT = "kesp otio needs OpenTimelineIO: pip install 'kespy[otio]'"


def fail(status, message):
    print(f"kesp: {message}", file=sys.stderr)
    return status


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="kesp otio", description=__doc__.split("\n\n")[0])
    parser.add_argument("file")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("-C", "--dir")
    where.add_argument("-o", "--output")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--mark", action="store_true")
    which.add_argument("--frames")
    parser.add_argument("--name")
    parser.add_argument("--number-from", choices=["timeline", "project"], default="timeline")
    parser.add_argument("--windows-names", action="store_true")
    return parser.parse_args(argv)


def url_of(path):
    """A relative URL of a path below the timeline's directory ('/' kept)."""
    return urllib.parse.quote(path.replace(os.sep, "/"), safe="/")


def layer_clips(otio, files, layer_name, rate, base):
    """The track items of one layer: (start frame, clip) per run of
    consecutive frames, or per frame without a name pattern."""
    def time_range(start, count):
        return otio.opentime.TimeRange(otio.opentime.RationalTime(start, rate),
                                       otio.opentime.RationalTime(count, rate))

    runs = []
    for i, frame in enumerate(files.frames):
        if runs and frame == runs[-1][0] + runs[-1][1] and files.prefix is not None:
            runs[-1][1] += 1
        else:
            runs.append([frame, 1, i])
    for frame, count, index in runs:
        number = frame + files.number_offset
        if files.prefix is None:
            reference = otio.schema.ExternalReference(target_url=url_of(os.path.join(base, files.paths[index])),
                                                      available_range=time_range(number, 1))
        else:
            directory, _, prefix = os.path.join(base, files.prefix).rpartition("/")
            reference = otio.schema.ImageSequenceReference(
                target_url_base=url_of(directory) + "/" if directory else "",
                name_prefix=urllib.parse.quote(prefix), name_suffix=urllib.parse.quote(files.suffix),
                start_frame=number, frame_step=1, rate=rate, frame_zero_padding=files.digits,
                available_range=time_range(number, count))
        clip = otio.schema.Clip(name=f"{layer_name} {number}", media_reference=reference,
                                source_range=time_range(number, count))
        yield frame, count, clip


def clip_stack(otio, clip, layers, rate, base):
    """The stack of one clip: a track per layer, aligned on the clip's first frame."""
    starts = [f.frames[0] for f in layers if f.frames]
    ends = [f.frames[-1] + 1 for f in layers if f.frames]
    if clip.mark_in:
        starts.append(clip.mark_in_pos)
    if clip.mark_out:
        ends.append(clip.mark_out_pos + 1)
    origin = min(starts, default=0)
    end = max(ends, default=origin)
    stack = otio.schema.Stack(name=clip.name)
    for files in layers:
        layer = clip.layers[files.layer]
        track = otio.schema.Track(name=layer.name, kind=otio.schema.TrackKind.Video)
        at = origin
        for frame, count, item in layer_clips(otio, files, layer.name, rate, base):
            if frame > at:
                track.append(otio.schema.Gap(duration=otio.opentime.RationalTime(frame - at, rate)))
            track.append(item)
            at = frame + count
        if end > at:
            track.append(otio.schema.Gap(duration=otio.opentime.RationalTime(end - at, rate)))
        stack.append(track)
    if clip.mark_in or clip.mark_out:
        first = clip.mark_in_pos if clip.mark_in else origin
        last = clip.mark_out_pos + 1 if clip.mark_out else end
        if first < last:
            stack.source_range = otio.opentime.TimeRange(otio.opentime.RationalTime(first - origin, rate),
                                                         otio.opentime.RationalTime(last - first, rate))
    stack.metadata["kespy"] = {"first_frame": origin}
    return stack


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    try:
        import opentimelineio as otio
    except ImportError:
        return fail(EXIT_NO_OTIO, INSTALL_HINT)
    import Kespy

    if not args.file.endswith(".kesp") or not os.path.isfile(args.file):
        return fail(EXIT_BAD_INPUT, f"{args.file}: not a readable *.kesp file")
    stem = os.path.basename(args.file)[:-len(".kesp")]
    if args.output:
        output, export_dir = args.output, "."
    else:
        export_dir = args.dir or "."
        output = os.path.join(export_dir, stem + ".otio")
    base = os.path.relpath(export_dir, os.path.dirname(os.path.abspath(output)))
    base = "" if base == "." else base
    # Standard output stays empty: the decoders' lines go to standard error,
    # each starting with the file, as kesp prints them.
    Kespy.set_diagnostics(lambda stream, line: sys.stderr.write(
        f"{args.file}: {line}" + ("" if line.endswith("\n") else "\n")))
    try:
        kes_file = Kespy.KesFile(args.file)
    except OSError as e:
        return fail(EXIT_BAD_INPUT, f"{args.file}: {e.strerror or e}")
    except Exception as e:  # not a project file, or nothing readable in it
        return fail(EXIT_DAMAGED, f"{args.file}: {e}")
    with kes_file:
        # The export of a damaged file stops (or, read on purpose, leaves out
        # frames no one knows before decoding them): no timeline can say
        # which files it wrote.
        damaged = [p for p in kes_file.problems if p.severity == "damaged"]
        if damaged:
            return fail(EXIT_DAMAGED, f"{args.file}: damaged: {damaged[0].message}")
        rate = kes_file.info.fps
        if not math.isfinite(rate) or rate <= 0:
            # A timeline needs a rate; the file's cannot be one.
            print(f"kesp: {args.file}: the project has no frame rate ({rate}); the timeline uses "
                  f"{DEFAULT_RATE}", file=sys.stderr)
            rate = DEFAULT_RATE
        try:
            exported = kes_file.export_files(mark=args.mark, frames=args.frames, name=args.name,
                                             number_from=args.number_from, windows_names=args.windows_names)
        except ValueError as e:
            return fail(EXIT_DAMAGED, f"{args.file}: {e}")
        clips = kes_file.clips
        timeline = otio.schema.Timeline(name=stem)
        sequence = otio.schema.Track(name=stem, kind=otio.schema.TrackKind.Video)
        for index, clip in enumerate(clips):
            layers = [f for f in exported if f.clip == index]
            sequence.append(clip_stack(otio, clip, layers, rate, base))
        timeline.tracks.append(sequence)
    try:
        otio.adapters.write_to_file(timeline, output)
    except OSError as e:
        return fail(EXIT_BAD_OUTPUT, f"{output}: {e.strerror or e}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
