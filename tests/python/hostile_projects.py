"""Hostile projects: small files that describe far more than they hold
(huge canvases, thousands of frames, deep and wrapped references, lengths
far past the end). The tests check the memory budget with them, and
tools/make_fuzz_seeds.py writes them as regression inputs of the fuzz
targets."""

from kesp_writer import Project, be32, noise

MiB = 1 << 20


def header_only_sraw(block=64):
    """An SRAW payload with its header and no records: a white frame."""
    return b"SRAWhead" + be32(block) + be32(0) + be32(0)


def huge_canvas(frames):
    p = Project(16384, 16384)
    layer = p.add_clip(name="Big").add_layer("Huge")
    for _ in range(frames):
        layer.add_image_chunk(b"DBOD", b"DBODhead" + bytes([0x80, 1, 2, 3, 4]))
    return p


def many_empty_sraw(count, size=2048):
    p = Project(size, size)
    layer = p.add_clip(name="Empty").add_layer("Chunks")
    for _ in range(count):
        layer.add_image_chunk(b"SRAW", header_only_sraw())
    return p


def marked_blank_canvas(size=8192):
    """A layer without frames on a huge canvas, exported between marks: every
    file shows the transparent frame, and nothing is decoded."""
    p = Project(size, size)
    p.add_clip(name="Marked", mark_in=True, mark_in_pos=0, mark_out=True, mark_out_pos=3).add_layer("Late")
    return p


def wrapped_references():
    p = Project(8, 8)
    layer = p.add_clip(name="Refs").add_layer("Wrap")
    layer.add_sraw(noise(8, 8, 1), block_size=4, refs={})
    # Each later frame takes every block from the frame before it (a deep
    # chain), and the last reaches 2^32 - 1 frames back.
    for _ in range(300):
        layer.add_sraw(noise(8, 8, 1), block_size=4, refs={n: (1, n) for n in range(4)})
    layer.add_sraw(noise(8, 8, 1), block_size=4, refs={0: (0xFFFFFFFF, 0)}, check=False)
    return p


def huge_lengths():
    p = Project(16, 16)
    clip = p.add_clip(name="Len")
    bomb = clip.add_layer("Bomb")
    # 64 MiB of zeros in one zlib stream of some 64 KiB.
    bomb.add_image_chunk(b"DBOD", b"DBODhead" + bytes(64 * MiB))
    runs = clip.add_layer("Runs")
    # Repeat runs describing far more pixels than the frame holds.
    runs.add_image_chunk(b"DBOD", b"DBODhead" + bytes([0x80, 9, 9, 9, 9]) * 200_000)
    # A data piece claiming 4 GiB, running past the end of the file.
    p.trailing = b""
    runs.add_raw(b"ZCHK" + be32(0xFFFFFFF0) + b"DBOD" + bytes(4) + b"czmp" + bytes(16) + be32(0xFFFFFFF0))
    return p


def chatty_references(frames, refs=90_000):
    """SRAW frames of 1-pixel blocks whose records all refer to the frame's
    own first record, itself such a reference: decoding prints "TIME TRAVEL
    FAILED!" once per record, and a frame of 1 KiB stored prints 90,000
    lines."""
    p = Project(64, 64)
    layer = p.add_clip(name="Lines").add_layer("Chatty")
    for _ in range(frames):
        layer.add_image_chunk(b"SRAW", b"SRAWhead" + be32(1) + be32(0) + be32(0) + be32(0) * 3 * refs)
    return p


def records_past_the_grid(frames, records=160_000):
    """One block per frame, and far more pixel records than that: each a
    fill run of 128 pixels that decodes to 512 bytes, 9 bytes stored and
    some 600 bytes kept while the frame decodes."""
    p = Project(256, 256)
    layer = p.add_clip(name="Records").add_layer("Past")
    record = be32(5) + bytes([0x81, 1, 2, 3, 4])
    for _ in range(frames):
        layer.add_image_chunk(b"SRAW", b"SRAWhead" + be32(256) + be32(0) + be32(0) + record * records)
    return p


def big_data_piece(mib):
    """A 64 x 64 DBOD frame whose data piece holds `mib` MiB of noise
    after its stream: the whole piece is read to decode the frame."""
    p = Project(64, 64)
    layer = p.add_clip(name="Piece").add_layer("Big")
    layer.add_image_chunk(b"DBOD", b"DBODhead" + bytes([0x80, 1, 2, 3, 4]) * 32 + noise(mib * 256, 1024, 7).tobytes())
    return p


# The ones small enough to keep as files (name: builder).
REGRESSIONS = {
    "huge_canvas_open": lambda: huge_canvas(0),
    "huge_canvas_frame": lambda: huge_canvas(1),
    "wrapped_references": wrapped_references,
    "many_empty_sraw_small": lambda: many_empty_sraw(200, 64),
    "chatty_references": lambda: chatty_references(2, 2000),
    "records_past_the_grid": lambda: records_past_the_grid(1, 2000),
}
