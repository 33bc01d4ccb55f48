import gc

import pytest

import Kespy
from conftest import PARENT_GONE
from kesp_writer import Project

# The 35 properties of the sample's information, in registration order.
SAMPLE_INFO = [
    ("width", 64), ("height", 48), ("fps", 24.0), ("pix_aspect_ratio", 1.0),
    ("field_order", False), ("start_frame", 1), ("uid", "UniqueID=sample-0001"),
    ("shots", 1), ("drawings", 12), ("info", "Bundled sample project"),
    ("notes", ["made by tools/make_sample.py", "64 x 48"]), ("author", "Sample Author"),
    ("build", "1.0.0"), ("host", "samplehost"), ("os", "Linux"),
    ("date_creation", "2026-01-01 12:00:00"), ("date_lastchanged", "2026-01-02 08:30:00"),
    ("camera_width", 64), ("camera_height", 48), ("camera_field_order", False),
    ("camera_fps", 24.0), ("camera_pix_aspect_ratio", 1.0), ("camera_aa", True),
    ("camera_show43_border", False), ("camera_safearea", True),
    ("camera_safearea_borderout", 5.0), ("camera_safearea_borderin", 10.5),
    ("is_locked", False), ("is_protected", True), ("password", "hunter2"),
    ("save_audio_deps", True), ("save_video_deps", False),
    ("save_history", ["2026-01-01", "2026-01-02"]), ("user_workduration", 90.5),
    ("user_workchange", 7),
]

SAMPLE_INFO_TEXT = (
    "File:\nWxH: 64 x 48\nFPS: 24\nPixel Aspect Ratio: 1\nField Order: false\n"
    "Start Frame : 1\nuuid: UniqueID=sample-0001\nShots: 1\nDrawings: 12\n"
    "Info: Bundled sample project\n"
    'Notes: ["made by tools/make_sample.py", "64 x 48"]\n'
    "Author: Sample Author\nBuild: 1.0.0 \nHost: samplehost\nOS: Linux\n"
    "Created / Last Changed: 2026-01-01 12:00:00 / 2026-01-02 08:30:00\n\n"
    "Camera:\nWxH: 64 x 48\nField Order: false\nFPS: 24\nPixel Aspect Ratio: 1\n"
    "Anti Aliasing: true\nSafe Area: true\nBorder in/out: 10.5 / 5\n\n"
    "Meta:\nLocked: false\nProtected: true\nPassword: ********\n"
    "Save Audio Dependencies: true\nSave Video dependencies: false\n"
    'History:\n["2026-01-01", "2026-01-02"]\nWork Duration: 90.5\nWork Change: 7\n'
)


def test_every_property_and_its_type(kes):
    info = kes.info
    for name, want in SAMPLE_INFO:
        got = getattr(info, name)
        assert got == want, name
        assert type(got) is type(want), name
    assert len(SAMPLE_INFO) == 35


def test_report_text_masks_the_password(kes):
    text = str(kes.info)
    assert text == SAMPLE_INFO_TEXT
    assert "hunter2" not in text


def test_repr(kes):
    assert repr(kes.info) == "<KesFileInfo UniqueID=sample-0001>"


def test_defaults_sign_extension_and_empty_uid(write):
    p = Project(4, 2, info={"start_frame": -1, "user_workchange": -2, "fps": 100000.0,
                            "password": ""})
    clip = p.add_clip(name="c")
    clip.add_layer("l")
    f = Kespy.KesFile(write(p))
    info = f.info
    assert info.start_frame == 2 ** 64 - 1 and info.user_workchange == 2 ** 64 - 2
    assert info.uid == "" and info.notes == [] and info.author == "" and info.camera_fps == 0.0
    assert repr(info) == "<KesFileInfo >"
    text = str(info)
    assert "Start Frame : 18446744073709551615\n" in text
    assert "FPS: 1e+05\n" in text
    assert "Password: \n" in text and "Notes: []\n" in text


def test_each_read_is_a_new_object_with_fresh_lists(kes):
    a, b = kes.info, kes.info
    assert a is not b
    assert [getattr(a, n) for n, _ in SAMPLE_INFO] == [getattr(b, n) for n, _ in SAMPLE_INFO]
    a.notes.append("changed")
    a.save_history.clear()
    assert a.notes == SAMPLE_INFO[10][1] and len(a.save_history) == 2


def test_survives_close_not_destruction(sample_path):
    f = Kespy.KesFile(sample_path)
    info = f.info
    f.close()
    assert str(info) == SAMPLE_INFO_TEXT
    del f
    gc.collect()
    for call in (lambda: info.width, lambda: str(info), lambda: repr(info), lambda: info.notes):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == PARENT_GONE
