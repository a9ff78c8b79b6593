# SPDX-License-Identifier: MIT
# Pillow and package round trips: pixels, palettes and transparency come back exactly; pages edit as the tool's.
import os
import random
import subprocess

import pytest
from PIL import Image

import ilbm


def random_image(mode, size=(37, 11), colours=None, seed=1):
    rnd = random.Random(seed)
    w, h = size
    if mode == "P":
        im = Image.new("P", size)
        im.putdata([rnd.randrange(colours) for _ in range(w * h)])
        im.putpalette([rnd.randrange(256) for _ in range(3 * colours)])
        return im
    channels = len(mode)
    return Image.frombytes(mode, size, bytes(rnd.randrange(256) for _ in range(w * h * channels)))


CASES = [("P", 2, {}), ("P", 8, {}), ("P", 32, {"compression": "none"}), ("P", 256, {}), ("P", 5, {"depth": 8}),
         ("P", 200, {"form": "pbm"}), ("RGB", 0, {}), ("RGB", 0, {"compression": False}), ("RGBA", 0, {})]


@pytest.mark.parametrize("mode,colours,options", CASES, ids=[str(c) for c in CASES])
def test_pillow_round_trip_is_exact(tmp_path, mode, colours, options):
    im = random_image(mode, colours=colours)
    path = str(tmp_path / "x.iff")
    im.save(path, **options)
    with Image.open(path) as back:
        assert back.format == "ILBM" and back.mode == mode and back.size == im.size
        assert back.tobytes() == im.tobytes()
        if mode == "P":
            assert back.getpalette("RGB")[:3 * colours] == im.getpalette("RGB")[:3 * colours]
    info = ilbm.info(path)
    assert info["form"] == ("PBM" if options.get("form") == "pbm" else "ILBM")
    assert info["compression"] != "No Compression" or options.get("compression") in ("none", False)


def test_rgb_with_a_depth_becomes_a_palette_or_is_refused(tmp_path):
    im = random_image("P", colours=12).convert("RGB")
    path = str(tmp_path / "q.iff")
    im.save(path, depth=4)
    with Image.open(path) as back:
        assert back.mode == "P" and ilbm.info(path)["bits_per_pixel"] == 4
        assert back.convert("RGB").tobytes() == im.tobytes()
    with pytest.raises(ValueError):
        im.save(str(tmp_path / "r.iff"), depth=3)
    assert not os.path.exists(tmp_path / "r.iff")  # Pillow removes the file it created


def test_transparent_index_round_trips(tmp_path):
    im = random_image("P", colours=16)
    im.info["transparency"] = 3
    path = str(tmp_path / "t.iff")
    im.save(path, transparency=3)
    with Image.open(path) as back:
        assert back.tobytes() == im.tobytes()
        assert back.info["transparency"] == 3


@pytest.mark.parametrize("ham", [6, 8])
def test_ham_save_reads_back_close(tmp_path, ham):
    # A smooth picture: HAM changes one component a pixel and holds 4 (HAM6) or 6 (HAM8) bits of it.
    w, h = 64, 16
    im = Image.frombytes("RGB", (w, h), bytes(v for y in range(h) for x in range(w) for v in (x * 4, y * 16, 128)))
    path = str(tmp_path / "h.iff")
    im.save(path, ham=ham)
    info = ilbm.info(path)
    assert "HAM" in info["compression"] or info["bits_per_pixel"] == 24
    with Image.open(path) as back:
        assert back.mode == "RGB" and back.size == im.size
        worst = max(abs(a - b) for a, b in zip(back.tobytes(), im.tobytes()))
        assert worst <= (17 if ham == 6 else 3)


def photo(w=96, h=40, seed=3):
    """A smooth picture with grain: more colours than a palette holds."""
    rnd = random.Random(seed)
    return Image.frombytes("RGB", (w, h), bytes(min(255, v + rnd.randrange(12)) for y in range(h) for x in range(w)
                                               for v in (x * 2, y * 5, (x + y) * 2)))


# Saved from Python, HAM and quantised pictures are the files the tool writes from the same pixels: the
# same base palette, palette and codes.
@pytest.mark.parametrize("python_options,tool_options", [
    ({"ham": 6}, ["--ham6"]), ({"ham": 8}, ["--ham8"]), ({"quantise": True, "depth": 4}, ["--quantise", "--depth", "4"]),
    ({"dither": True, "depth": 5}, ["--dither", "--depth", "5"]), ({"quantise": True}, ["--quantise"])],
    ids=["ham6", "ham8", "quantise4", "dither5", "quantise"])
def test_colours_chosen_as_the_tool_chooses_them(tmp_path, tool, python_options, tool_options):
    im = photo()
    ppm = str(tmp_path / "photo.ppm")
    im.save(ppm)
    ours, theirs = str(tmp_path / "ours.iff"), str(tmp_path / "theirs.iff")
    im.save(ours, format="ILBM", **python_options)
    r = subprocess.run([tool, "convert"] + tool_options + [ppm, theirs], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    with open(ours, "rb") as a, open(theirs, "rb") as b:
        assert a.read() == b.read()
    if "ham" not in python_options:
        assert ilbm.info(ours)["bits_per_pixel"] == python_options.get("depth", 8)


def test_too_many_colours_are_refused_unless_reduced(tmp_path):
    data = photo().tobytes()
    picture = ilbm.Picture(96, 40, "RGB", [data[y * 288:(y + 1) * 288] for y in range(40)])
    with pytest.raises(ValueError, match="quantise"):
        ilbm.save(str(tmp_path / "r.iff"), picture, depth=4)
    assert not os.path.exists(tmp_path / "r.iff")
    ilbm.save(str(tmp_path / "q.iff"), picture, depth=4, quantise=True)
    assert ilbm.info(str(tmp_path / "q.iff"))["bits_per_pixel"] == 4


def test_pages_add_delete_join(tmp_path):
    pics = [ilbm.Picture(8, 2, "P", [bytes([n] * 8)] * 2, [(n * 10, 0, 0) for n in range(4)]) for n in range(3)]
    book = str(tmp_path / "book.iff")
    ilbm.join(book, pics[:2])
    assert [p["page"] for p in ilbm.pages(book)] == [1, 2]
    ilbm.add(book, pics[2], at=1)
    assert [ilbm.load(book, n).rows[0][0] for n in (1, 2, 3)] == [2, 0, 1]
    ilbm.add(book, pics[0], replace=1)
    assert ilbm.load(book, 1).rows[0][0] == 0
    ilbm.delete(book, 2)
    assert [ilbm.load(book, n).rows[0][0] for n in (1, 2)] == [0, 1]
    with pytest.raises(ilbm.IlbmError) as e:
        ilbm.add(book, pics[0], replace=9)
    assert e.value.name == "StatusBadPageNumber"
    ilbm.add(book, pics[1], new=True)
    assert ilbm.info(book)["page_count"] == 1
    with pytest.raises(ilbm.IlbmError) as e:
        ilbm.delete(book, 1)
    assert e.value.name == "StatusOnlyPage" and e.value.status == -311 and e.value.message
    with Image.open(book) as im:
        assert im.n_frames == 1


def test_failed_save_leaves_the_file(tmp_path):
    path = tmp_path / "keep.iff"
    path.write_bytes(b"old bytes")
    with pytest.raises(ValueError):
        ilbm.save(str(path), ilbm.Picture(4, 1, "P", [bytes([9, 0, 0, 0])], [(0, 0, 0)] * 2), depth=2)
    assert path.read_bytes() == b"old bytes"
    assert sorted(os.listdir(tmp_path)) == ["keep.iff"]


def test_errors_carry_the_status(tmp_path):
    with pytest.raises(ilbm.IlbmError) as e:
        ilbm.info(str(tmp_path / "missing.iff"))
    assert e.value.name == "StatusOpenReadFailed" and e.value.status == -10
    (tmp_path / "x.iff").write_bytes(b"FORM\0\0\0\4JUNK")
    with pytest.raises(ilbm.IlbmError) as e:
        ilbm.load(str(tmp_path / "x.iff"))
    assert e.value.name.startswith("Status") and "(%d)" % e.value.status in str(e.value)
