"""Fixture writer for whole Kestrane project files (*.kesp).

Lays out the bytes of a project file as the file format describes them, so
tests and tools can build projects with known contents:

    passed-over block, information header block, passed-over block,
    thumbnail header block, thumbnail pixel block, four passed-over blocks,
    shot header block, then per clip: a passed-over block, the clip header
    block, an "XS24" chunk, and per layer its header (LNAM, LNAW, LRHD), its
    image chunks ("ZCHK" ...), "LEXT" and "UDAT"; after the clip's last layer
    "STCK", "XSRC" and "FCFG".  The file ends at most 3 bytes after the last
    "FCFG" (``Project.trailing`` may add more to build odd files).

Framing:
    header block      5A AF AA AB, 4 bytes, BE32 length L at +8, 4 bytes,
                      payload (big-endian UTF-16 text) at +16
    thumbnail pixels  same marker, length L at +8, L bytes from +12
    chunk             4-byte tag, BE32 payload length, payload
    image chunk       "ZCHK", 4 bytes, kind ("SRAW"/"DBOD"), 4 bytes (the last
                      is byte 15), "czmp", 16 bytes (bytes 20..35), BE32 L0,
                      first data piece, then continuation pieces of 8 bytes,
                      BE32 Lk and Lk bytes.  Each data piece is one or more
                      zlib streams back to back.

Pixel payloads:
    run-length code   control c 0..127: c+1 literal pixels follow;
                      c 0x80..0xFF: one pixel follows, shown 257-c times.
                      Pixels are stored B, G, R, A.
    DBOD payload      8 header bytes, then one run-length stream of the frame
    SRAW payload      8 bytes, BE32 block size, BE32 V, 4 bytes, V bytes, then
                      one record per block of the grid (row-major, blocks per
                      row = ceil(width / block size)): a pixel record (BE32 L>0
                      and a stream of the packed block) or a reference record
                      (BE32 0, BE32 frames back, BE32 block index)
    repeat chunk      SRAW image chunk with bytes 15/27/31 = 12/1/100 whose data
                      inflates to >= 20 bytes: BE32 kind at +12, window at +16

Usage:
    p = Project(64, 48, info={"fps": 24.0, "author": "Ann"})
    clip = p.add_clip(name="Intro", mark_in=True, mark_in_pos=0)
    layer = clip.add_layer("BG", frame_offset=0, repeat_out=1)
    layer.add_dbod(rgba)               # numpy uint8 array (H, W, 4)
    layer.add_sraw(rgba2, block_size=16, refs="auto")
    layer.add_repeat(kind=1, window=2, shows=0)
    p.write(path)

``Layer.entries`` lists, per stored frame entry, the RGBA array the entry is
meant to show (None when the writer cannot tell, e.g. a random pattern), so
tests can compare decoded frames with what was encoded.
"""

from __future__ import annotations

import struct
import zlib
from typing import Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

MARKER = bytes([0x5A, 0xAF, 0xAA, 0xAB])

# Python-facing field names -> header record keys.
INFO_KEYS = {
    "width": "Width",
    "height": "Height",
    "fps": "FrameRate",
    "pix_aspect_ratio": "PixelAspectRatio",
    "field_order": "FieldOrder",
    "start_frame": "StartFrame",
    "shots": "Shots",
    "drawings": "Drawings",
    "info": "Info",
    "notes": "Notes",
    "author": "Author",
    "build": "Build",
    "host": "Host",
    "os": "OS",
    "date_creation": "CreationDate",
    "date_lastchanged": "LastChangeDate",
    "camera_width": "Camera.Width",
    "camera_height": "Camera.Height",
    "camera_field_order": "Camera.FieldOrder",
    "camera_fps": "Camera.FrameRate",
    "camera_pix_aspect_ratio": "Camera.PixelAspectRatio",
    "camera_aa": "Camera.Antialiasing",
    "camera_show43_border": "Camera.Show43Border",
    "camera_safearea": "Camera.SafeArea",
    "camera_safearea_borderout": "Camera.SafeArea.BorderOut",
    "camera_safearea_borderin": "Camera.SafeArea.BorderIn",
    "is_locked": "Locked",
    "is_protected": "Protected",
    "password": "Password",
    "save_audio_deps": "SaveAudioDependencies",
    "save_video_deps": "SaveVideoDependencies",
    "save_history": "SaveHistory",
    "user_workduration": "UserWorkDuration",
    "user_workchange": "UserWorkChange",
}

CLIP_KEYS = {
    "name": "Name",
    "dialog": "Dialog",
    "action": "Action",
    "note": "Note",
    "dialog_size": "DialogSize",
    "action_size": "ActionSize",
    "note_size": "NoteSize",
    "mark_in": "MarkIn",
    "mark_in_pos": "MarkInPosition",
    "mark_out": "MarkOut",
    "mark_out_pos": "MarkOutPosition",
    "hidden": "Hidden",
    "color_idx": "ColorIdx",
}

# Repeat pattern kinds carried by repeat chunks.
LOOP, PINGPONG, RANDOM = 1, 4, 5

# zlib compression level of every data piece written (-1: zlib's default;
# 0: stored blocks, whose bytes a fuzzer can change without breaking the
# deflate framing).
ZLIB_LEVEL = -1


# ---------------------------------------------------------------- primitives

def be32(v: int) -> bytes:
    return struct.pack(">I", v & 0xFFFFFFFF)


def chunk(tag: bytes, payload: bytes) -> bytes:
    assert len(tag) == 4
    return tag + be32(len(payload)) + payload


def header_block(payload: bytes, length: Optional[int] = None) -> bytes:
    """Marker, 4 bytes, BE32 length at +8, 4 bytes, payload at +16."""
    n = len(payload) if length is None else length
    return MARKER + be32(0x00000001) + be32(n) + be32(0x00000002) + payload


def thumb_pixel_block(pixels: bytes) -> bytes:
    """Marker, 4 bytes, BE32 length at +8, pixels from +12."""
    return MARKER + be32(0x00000003) + be32(len(pixels)) + pixels


def format_value(v) -> str:
    """Header record text for a field value: flags 1/0, ints in decimal,
    reals always with a decimal point (the reader needs one), text as is."""
    if isinstance(v, str):
        return v
    if isinstance(v, (bool, np.bool_)):
        return "1" if v else "0"
    if isinstance(v, (int, np.integer)):
        return str(int(v))
    if isinstance(v, float):
        s = repr(v)
        if "e" in s or "n" in s:
            s = f"{v:.6f}"
        if "." not in s:
            s += ".0"
        return s
    raise TypeError(f"cannot write {v!r} as a header record")


def header_text(records: Sequence[str], sep: int = 1, trailer: bytes = b"\0\0\0\0") -> bytes:
    """Big-endian UTF-16 text: every record closed by a separator unit
    (0..27), then 4 trailing bytes that are not part of the text."""
    assert 0 <= sep <= 27
    out = bytearray()
    for r in records:
        out += r.encode("utf-16-be", "surrogatepass")
        out += struct.pack(">H", sep)
    out += trailer
    return bytes(out)


def zlib_pieces(payload: bytes, pieces: int = 1, streams: int = 1) -> List[bytes]:
    """Split `payload` over `pieces` data pieces, each holding `streams` zlib
    streams back to back (the payload is the concatenation of them all)."""
    parts = _split(payload, pieces * streams)
    out = []
    for i in range(pieces):
        out.append(b"".join(zlib.compress(p, ZLIB_LEVEL) for p in parts[i * streams:(i + 1) * streams]))
    return out


def _split(data: bytes, n: int) -> List[bytes]:
    n = max(1, n)
    step = -(-len(data) // n) if data else 0
    return [data[i * step:(i + 1) * step] for i in range(n)]


def image_chunk(kind: bytes, pieces: Sequence[bytes], byte15: int = 0, byte27: int = 0,
                byte31: int = 0, gap: bytes = b"") -> bytes:
    """"ZCHK", 4 bytes, kind, 4 bytes (byte 15 last), "czmp", 16 bytes,
    BE32 L0 + first piece, then per continuation piece 8 bytes + BE32 Lk +
    data.  `gap` is appended after the last piece (0 or 1 spare byte)."""
    assert kind in (b"SRAW", b"DBOD") or len(kind) == 4
    pieces = list(pieces) or [b""]
    mid = bytearray(16)
    mid[27 - 20] = byte27
    mid[31 - 20] = byte31
    body = bytearray()
    body += kind + bytes([0, 0, 0, byte15]) + b"czmp" + bytes(mid)
    body += be32(len(pieces[0])) + pieces[0]
    for p in pieces[1:]:
        body += bytes([0x70, 0x69, 0x65, 0x63, 0x65, 0, 0, 0]) + be32(len(p)) + p
    return b"ZCHK" + be32(len(body)) + bytes(body) + gap


# ---------------------------------------------------------------- run-length

def rle_encode(pixels: np.ndarray) -> bytes:
    """Run-length code of RGBA pixels (any shape ending in 4), stored B,G,R,A.
    Runs of 2+ equal pixels become repeat runs (at most 129 each), the rest
    literal runs (at most 128 each)."""
    px = np.ascontiguousarray(pixels, dtype=np.uint8).reshape(-1, 4)
    bgra = np.ascontiguousarray(px[:, [2, 1, 0, 3]])
    words = bgra.view(np.uint32).reshape(-1)
    n = len(words)
    out = bytearray()
    raw = bgra.tobytes()
    i = 0
    lit_start = None

    def flush_literal(end):
        s = lit_start
        while s < end:
            k = min(128, end - s)
            out.append(k - 1)
            out.extend(raw[s * 4:(s + k) * 4])
            s += k

    while i < n:
        j = i + 1
        while j < n and words[j] == words[i] and j - i < 129:
            j += 1
        if j - i >= 2:
            if lit_start is not None:
                flush_literal(i)
                lit_start = None
            out.append(257 - (j - i))
            out.extend(raw[i * 4:i * 4 + 4])
            i = j
        else:
            if lit_start is None:
                lit_start = i
            i += 1
    if lit_start is not None:
        flush_literal(n)
    return bytes(out)


# ---------------------------------------------------------------- block grid

def grid(width: int, height: int, bs: int) -> List[Tuple[int, int, int, int]]:
    """(x0, y0, cols, rows) of every block, row-major."""
    per_row = -(-width // bs)
    per_col = -(-height // bs)
    blocks = []
    for n in range(per_row * per_col):
        x0 = (n % per_row) * bs
        y0 = (n // per_row) * bs
        blocks.append((x0, y0, min(bs, width - x0), min(bs, height - y0)))
    return blocks


def block_of(img: np.ndarray, rect) -> np.ndarray:
    x0, y0, cols, rows = rect
    return img[y0:y0 + rows, x0:x0 + cols]


# ---------------------------------------------------------------- model

Ref = Tuple[int, int]  # (frames back, block index)


class Layer:
    def __init__(self, clip: "Clip", name: str, name_ascii: Optional[str] = None,
                 first_frame_num: int = 0, frame_offset: int = 0,
                 frames_amount: Optional[int] = None, repeat_in: int = 0, repeat_out: int = 0,
                 opacity_raw: int = 255, flags: int = 0, blend: int = 0, group_id: int = 0,
                 lrhd_size: int = 64, lnam_payload: Optional[bytes] = None,
                 lnaw_payload: Optional[bytes] = None):
        self.clip = clip
        self.width = clip.project.width
        self.height = clip.project.height
        self.name = name
        self.name_ascii = name if name_ascii is None else name_ascii
        self.first_frame_num = first_frame_num
        self.frame_offset = frame_offset
        self._frames_amount = frames_amount
        self.repeat_in = repeat_in
        self.repeat_out = repeat_out
        self.opacity_raw = opacity_raw
        self.flags = flags
        self.blend = blend
        self.group_id = group_id
        self.lrhd_size = lrhd_size
        self.lnam_payload = lnam_payload
        self.lnaw_payload = lnaw_payload
        self.body = bytearray()          # image chunks, repeat chunks, raw bytes
        self.images: List[np.ndarray] = []   # DBOD and SRAW images, in order
        self.entries: List[Optional[np.ndarray]] = []  # what each frame entry shows
        self.udat = b"\x00\x01\x02\x03\x04\x05\x06\x07"

    @property
    def frames_amount(self) -> int:
        return len(self.entries) if self._frames_amount is None else self._frames_amount

    # -- frames

    def _check_shape(self, rgba: np.ndarray) -> np.ndarray:
        a = np.ascontiguousarray(rgba, dtype=np.uint8)
        if a.shape != (self.height, self.width, 4):
            raise ValueError(f"frame shape {a.shape} is not {(self.height, self.width, 4)}")
        return a

    def add_dbod(self, rgba: np.ndarray, pieces: int = 1, streams: int = 1,
                 header: bytes = b"DBODhead", gap: bytes = b"", exact: bool = True) -> "Layer":
        """A whole frame as one run-length stream.  With exact=False any
        (..., 4) array is accepted (e.g. fewer rows: a short frame)."""
        a = self._check_shape(rgba) if exact else np.ascontiguousarray(rgba, dtype=np.uint8)
        assert len(header) == 8
        payload = header + rle_encode(a)
        self.body += image_chunk(b"DBOD", zlib_pieces(payload, pieces, streams), gap=gap)
        self.images.append(a)
        self.entries.append(a)
        return self

    def add_sraw(self, rgba: np.ndarray, block_size: int = 16,
                 refs: Union[str, Dict[int, Ref], None] = "auto", pieces: int = 1,
                 streams: int = 1, variable: bytes = b"", gap: bytes = b"",
                 check: bool = True, max_records: Optional[int] = None,
                 shows: Optional[np.ndarray] = None) -> "Layer":
        """A frame as a grid of blocks.  `refs` maps block numbers to
        (frames back, block index) reference records; "auto" writes a
        reference to the previous image's same block where it is unchanged,
        and to an earlier identical pixel block of this frame otherwise.
        With check=True every explicit reference is verified to reproduce
        `rgba` (frames back counts images of this layer, DBOD and SRAW).
        `max_records` stops the record list early; `shows` overrides what
        the entry is expected to show (for deliberately odd records)."""
        a = self._check_shape(rgba)
        rects = grid(self.width, self.height, block_size)
        if refs == "auto":
            refs = self._auto_refs(a, rects, block_size)
        refs = dict(refs or {})
        records = bytearray()
        for n, rect in enumerate(rects):
            if max_records is not None and n >= max_records:
                break
            if n in refs:
                back, idx = refs[n]
                if check:
                    self._verify_ref(a, rects, n, back, idx, refs)
                records += be32(0) + be32(back) + be32(idx)
            else:
                stream = rle_encode(block_of(a, rect))
                records += be32(len(stream)) + stream
        payload = (b"SRAWhead" + be32(block_size) + be32(len(variable)) + be32(0x5EED)
                   + variable + bytes(records))
        self.body += image_chunk(b"SRAW", zlib_pieces(payload, pieces, streams), gap=gap)
        self.images.append(a)
        self.entries.append(a if shows is None else shows)
        return self

    def _auto_refs(self, a, rects, bs) -> Dict[int, Ref]:
        refs: Dict[int, Ref] = {}
        prev = self.images[-1] if self.images else None
        seen: Dict[bytes, int] = {}
        for n, rect in enumerate(rects):
            blk = block_of(a, rect)
            if prev is not None and np.array_equal(block_of(prev, rect), blk):
                refs[n] = (1, n)
                continue
            key = bytes(rect[2:]) + blk.tobytes()
            if key in seen:
                refs[n] = (0, seen[key])
            else:
                seen[key] = n
        return refs

    def _verify_ref(self, a, rects, n, back, idx, refs):
        want = block_of(a, rects[n])
        if back == 0:
            # Within the frame only a pixel block, or an earlier reference to
            # an earlier frame (resolved by then), can be named.
            named_ok = idx < len(rects) and (idx not in refs or (refs[idx][0] > 0 and idx < n))
            if not named_ok:
                raise ValueError("reference within the frame must name a pixel block")
            got = block_of(a, rects[idx])
        else:
            if back > len(self.images):
                raise ValueError("reference reaches before the layer's first image")
            src = self.images[len(self.images) - back]
            got = block_of(src, rects[idx]) if idx < len(rects) else None
        if got is None or got.shape != want.shape or not np.array_equal(got, want):
            raise ValueError(f"reference ({back}, {idx}) does not reproduce the block")

    def add_repeat(self, kind: int = LOOP, window: int = 0, shows: Optional[int] = None,
                   payload: Optional[bytes] = None, gap: bytes = b"") -> "Layer":
        """A repeat chunk.  window <= 1 continues an open pattern or, with
        none open, repeats the most recent image; window > 1 opens a pattern
        of `kind` over the `window` entries before it.  `shows` is the index
        (into ``entries``) of the entry this frame is meant to show; plain
        repeats default to the latest image."""
        if payload is None:
            payload = b"REPT" + be32(0) + be32(0) + be32(kind) + be32(window)
        self.body += image_chunk(b"SRAW", [zlib.compress(payload, ZLIB_LEVEL)], byte15=12, byte27=1,
                                 byte31=100, gap=gap)
        if shows is None and window <= 1 and self.images:
            self.entries.append(self.images[-1])
        else:
            self.entries.append(None if shows is None else self.entries[shows])
        return self

    def add_image_chunk(self, kind: bytes, payload: bytes, pieces: int = 1, streams: int = 1,
                        entry: Optional[np.ndarray] = None, **marks) -> "Layer":
        """An image chunk around an arbitrary payload (for damaged data)."""
        self.body += image_chunk(kind, zlib_pieces(payload, pieces, streams), **marks)
        self.entries.append(entry)
        return self

    def add_raw(self, data: bytes) -> "Layer":
        """Bytes placed as they are among the layer's chunks."""
        self.body += data
        return self

    # -- bytes

    def lrhd(self) -> bytes:
        p = bytearray(b"\xA5" * max(64, self.lrhd_size))
        struct.pack_into(">I", p, 0, self.first_frame_num & 0xFFFFFFFF)
        struct.pack_into(">I", p, 4, self.frame_offset & 0xFFFFFFFF)
        struct.pack_into(">I", p, 8, self.frames_amount & 0xFFFFFFFF)
        p[19] = self.opacity_raw
        p[31] = self.flags
        p[45] = self.repeat_out
        p[53] = self.repeat_in
        p[57] = self.group_id
        struct.pack_into(">I", p, 60, self.blend & 0xFFFFFFFF)
        return bytes(p[:self.lrhd_size])

    def to_bytes(self) -> bytes:
        lnam = self.lnam_payload
        if lnam is None:
            lnam = self.name_ascii.encode("ascii", "replace") + b"\0"
        lnaw = self.lnaw_payload
        if lnaw is None:
            lnaw = self.name.encode("utf-8") + b"\0"
        return (chunk(b"LNAM", lnam) + chunk(b"LNAW", lnaw) + chunk(b"LRHD", self.lrhd())
                + bytes(self.body) + chunk(b"LEXT", b"\0\0\0\x01") + chunk(b"UDAT", self.udat))


class Clip:
    def __init__(self, project: "Project", records: Optional[List[str]] = None, **fields):
        self.project = project
        self.fields = fields
        self.records = records
        self.layers: List[Layer] = []
        self.xs24 = bytes(range(20))

    @property
    def name(self) -> str:
        return self.fields.get("name", "")

    def add_layer(self, name: str, **kw) -> Layer:
        layer = Layer(self, name, **kw)
        self.layers.append(layer)
        return layer

    def header_records(self) -> List[str]:
        if self.records is not None:
            return list(self.records)
        out = []
        for k, v in self.fields.items():
            out += [CLIP_KEYS[k], format_value(v)]
        return out

    def to_bytes(self) -> bytes:
        out = bytearray()
        out += header_block(header_text(["ClipPrelude"]))          # passed over
        out += header_block(header_text(self.header_records()))
        out += chunk(b"XS24", self.xs24)
        for layer in self.layers:
            out += layer.to_bytes()
        out += chunk(b"STCK", b"\0\0\0\x02") + chunk(b"XSRC", b"src\0") + chunk(b"FCFG", b"cfg\0")
        return bytes(out)


class Project:
    """A whole project.  `info` takes the field names of the project
    information (width/height default to the canvas); `uid` must contain
    "UniqueID" (it is written as a record of its own).  `info_records`
    replaces the generated record list entirely."""

    def __init__(self, width: int, height: int, info: Optional[dict] = None,
                 info_records: Optional[List[str]] = None,
                 thumb: Tuple[int, int, int] = (4, 3, 1), shot_name: str = "S010",
                 shot_drawings: int = 1, trailing: bytes = b""):
        self.width = width
        self.height = height
        self.info = {"width": width, "height": height}
        self.info.update(info or {})
        self.info_records = info_records
        self.thumb = thumb
        self.shot_name = shot_name
        self.shot_drawings = shot_drawings
        self.trailing = trailing
        self.clips: List[Clip] = []

    def add_clip(self, records: Optional[List[str]] = None, **fields) -> Clip:
        clip = Clip(self, records, **fields)
        self.clips.append(clip)
        return clip

    def header_records(self) -> List[str]:
        if self.info_records is not None:
            return list(self.info_records)
        out: List[str] = []
        info = dict(self.info)
        uid = info.pop("uid", None)
        notes = info.pop("notes", None)
        history = info.pop("save_history", None)
        if uid is not None:
            assert "UniqueID" in uid
            out.append(uid)
        for k, v in info.items():
            if k == "author":
                continue
            out += [INFO_KEYS[k], format_value(v)]
        if history is not None:
            out += ["SaveHistory", str(len(history))] + list(history)
        if notes is not None:
            out += ["Notes"] + list(notes)
        # "Notes" runs up to the record "Author", so Author follows them.
        if notes is not None or "author" in info:
            out += ["Author", info.get("author", "")]
        return out

    def to_bytes(self) -> bytes:
        tw, th, ttype = self.thumb
        out = bytearray()
        out += header_block(header_text(["Prelude"]))                    # passed over
        out += header_block(header_text(self.header_records()))
        out += header_block(header_text(["ThumbPrelude"]))               # passed over
        out += header_block(header_text(["Width", str(tw), "Height", str(th), "Type", str(ttype)]))
        size = tw * th * 3 if isinstance(tw, int) and isinstance(th, int) else 12
        out += thumb_pixel_block(bytes((i * 37) & 0xFF for i in range(size)))
        for i in range(4):                                               # passed over
            out += header_block(header_text([f"Section{i}"]))
        out += header_block(header_text(["Name", self.shot_name, "Drawings", str(self.shot_drawings)]))
        for clip in self.clips:
            out += clip.to_bytes()
        out += self.trailing
        return bytes(out)

    def write(self, path) -> "Project":
        with open(path, "wb") as f:
            f.write(self.to_bytes())
        return self


# ---------------------------------------------------------------- pictures

def canvas(width: int, height: int, rgba=(0, 0, 0, 0)) -> np.ndarray:
    img = np.zeros((height, width, 4), dtype=np.uint8)
    img[:, :] = rgba
    return img


def rect(img: np.ndarray, x: int, y: int, w: int, h: int, rgba) -> np.ndarray:
    img[max(0, y):y + h, max(0, x):x + w] = rgba
    return img


def disc(img: np.ndarray, cx: float, cy: float, r: float, rgba) -> np.ndarray:
    h, w = img.shape[:2]
    yy, xx = np.mgrid[0:h, 0:w]
    img[(xx - cx) ** 2 + (yy - cy) ** 2 <= r * r] = rgba
    return img


def noise(width: int, height: int, seed: int = 0) -> np.ndarray:
    """Pixels without runs, to exercise literal runs."""
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, size=(height, width, 4), dtype=np.uint8)
