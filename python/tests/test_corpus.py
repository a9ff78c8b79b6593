# SPDX-License-Identifier: MIT
# Every page of every corpus picture, read through the package and the Pillow plugin, against `ilbm convert`.
import os
import subprocess
import time

import pytest
from PIL import Image

import ilbm
from conftest import FAMILY, corpus_files

CORPUS = corpus_files()
FILES = CORPUS + corpus_files(FAMILY)


def tool_png(tool, path, page, out):
    r = subprocess.run([tool, "convert", "--page", str(page), path, out], capture_output=True, text=True)
    return r.returncode, r.stderr


def same_as_png(pic, png):
    ref = Image.open(png)
    ref.load()
    assert (pic.width, pic.height) == ref.size
    if pic.mode == "P":
        assert ref.mode == "P"
        assert pic.tobytes() == ref.tobytes()
        table = ref.getpalette("RGB")
        ref_palette = [tuple(table[i:i + 3]) for i in range(0, len(table), 3)]
        assert ref_palette[:len(pic.palette)] == pic.palette
        # the tool pads the palette to 2^planes entries with black
        assert all(c == (0, 0, 0) for c in ref_palette[len(pic.palette):])
        assert ref.info.get("transparency") in (pic.transparency, None if pic.transparency is None else -1)
    else:
        assert ref.convert(pic.mode).tobytes() == pic.tobytes()


@pytest.mark.skipif(not FILES, reason="no corpus")
@pytest.mark.parametrize("path", FILES, ids=[os.path.basename(f) for f in FILES])
def test_pages_equal_the_tool(path, tool, tmp_path):
    count = ilbm.info(path)["page_count"]
    assert [p["page"] for p in ilbm.pages(path)] == list(range(1, count + 1))
    with Image.open(path) as im:
        assert im.n_frames == count
        for page in range(1, count + 1):
            out = str(tmp_path / ("p%d.png" % page))
            rc, err = tool_png(tool, path, page, out)
            if rc != 0:
                with pytest.raises(ilbm.IlbmError):
                    ilbm.load(path, page)
                continue
            pic = ilbm.load(path, page)
            same_as_png(pic, out)
            im.seek(page - 1)
            assert im.mode == pic.mode and im.tobytes() == pic.tobytes()
            if pic.mode == "P":
                assert im.getpalette("RGB")[:3 * len(pic.palette)] == [v for c in pic.palette for v in c]
        with pytest.raises(EOFError):
            im.seek(count)


@pytest.mark.skipif(not CORPUS, reason="no corpus")
def test_corpus_timing(tool, tmp_path):
    """Prints the files compared and the time to open the corpus through Pillow and through the tool."""
    start = time.perf_counter()
    for path in CORPUS:
        with Image.open(path) as im:
            for n in range(im.n_frames):
                im.seek(n)
                im.load()
    pillow = time.perf_counter() - start
    start = time.perf_counter()
    for path in CORPUS:
        for page in range(1, ilbm.info(path)["page_count"] + 1):
            tool_png(tool, path, page, str(tmp_path / "t.png"))
    tool_time = time.perf_counter() - start
    print("\ncorpus: %d files; Pillow %.3f s, ilbm convert %.3f s (ratio %.2f)"
          % (len(CORPUS), pillow, tool_time, pillow / tool_time))


@pytest.mark.skipif(not FILES, reason="no corpus")
def test_info_is_the_tools_json(tool):
    import json
    compared = 0
    for path in FILES:
        r = subprocess.run([tool, "info", "--all-pages", "--json", path], capture_output=True, text=True)
        lines = [json.loads(line) for line in r.stdout.splitlines()]
        if r.returncode != 0 or not lines:
            continue
        assert [ilbm.info(path, n) for n in range(1, len(lines) + 1)] == lines, path
        compared += 1
    assert compared > len(FILES) // 2
