# SPDX-License-Identifier: MIT
# The hostile fixtures: each raises IlbmError where the tool refuses it, and none crashes the interpreter.
import glob
import os
import subprocess
import sys
import textwrap

import pytest

import ilbm
from conftest import INVALID

FILES = sorted(glob.glob(os.path.join(INVALID, "*.iff")))


def test_no_fixture_crashes_the_interpreter():
    # One child reads them all through the package and Pillow; a crash would kill it before "done".
    code = textwrap.dedent("""
        import sys, ilbm
        from PIL import Image
        for path in sys.argv[1:]:
            print(path, flush=True)
            try:
                ilbm.pages(path)
                ilbm.load(path)
            except ilbm.IlbmError:
                pass
            try:
                with Image.open(path) as im:
                    for n in range(im.n_frames):
                        im.seek(n)
                        im.load()
            except (SyntaxError, OSError, EOFError, Image.DecompressionBombError):
                pass
        print("done")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", code] + FILES, capture_output=True, text=True, env=env, timeout=300)
    assert r.returncode == 0, r.stdout[-300:] + r.stderr[-2000:]
    assert r.stdout.endswith("done\n")


@pytest.mark.parametrize("path", FILES, ids=[os.path.basename(f) for f in FILES])
def test_refused_where_the_tool_refuses(path, tool, tmp_path):
    r = subprocess.run([tool, "convert", path, str(tmp_path / "o.png")], capture_output=True, text=True)
    if r.returncode == 0 or "no pixels to write" in r.stderr:
        pic = ilbm.load(path)
        assert len(pic.rows) == pic.height
    else:
        with pytest.raises(ilbm.IlbmError) as e:
            ilbm.load(path)
        assert e.value.name.startswith("Status") and e.value.status < 0
