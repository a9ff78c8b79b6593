# SPDX-License-Identifier: MIT
# Finds the build the tests run against: ILBM_LIBRARY_PATH (a build's lib/) and the tool beside it.
import os
import shutil

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CORPUS = os.environ.get("ILBM_CORPUS", "/work/shared/corpus")
INVALID = os.path.join(ROOT, "tests", "data", "invalid")
# A picture of every kind the family module reads (ANIM frames, a CAT of mixed kinds, masks), in the repo.
FAMILY = os.path.join(ROOT, "fuzz", "seeds-family")


def tool_path():
    lib = os.environ.get("ILBM_LIBRARY_PATH", os.path.join(ROOT, "build", "lib"))
    os.environ.setdefault("ILBM_LIBRARY_PATH", lib)
    candidate = os.environ.get("ILBM_TOOL") or os.path.join(os.path.dirname(lib.rstrip("/")), "bin", "ilbm")
    return candidate if os.access(candidate, os.X_OK) else shutil.which("ilbm")


TOOL = tool_path()


def corpus_files(top=CORPUS):
    found = []
    if os.path.isdir(top):
        for folder, _, names in sorted(os.walk(top)):
            for name in sorted(names):
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    head = f.read(4)
                if head in (b"FORM", b"CAT "):
                    found.append(path)
    return found


@pytest.fixture(scope="session")
def tool():
    if not TOOL:
        pytest.skip("the ilbm tool is not built")
    return TOOL
