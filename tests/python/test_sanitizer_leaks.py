# SPDX-License-Identifier: Apache-2.0
# In the sanitized build: after every kind of call of the module, successful and failing,
# LeakSanitizer finds no unreachable memory that was allocated through the module. The
# interpreter's own unreachable blocks (it frees nothing at exit and keeps some objects where
# the leak checker cannot see them) are not the module's and are left aside.
import ctypes
import os
import re
import subprocess
import sys

import pytest

EXERCISE = r"""
import ctypes, gc, sys
import numpy as np
import plumo
sys.path.insert(0, sys.argv[1])
from conftest import colourful_photo

folder, noisy = sys.argv[2], sys.argv[3]
photo = colourful_photo(60, 70, 4)
for _ in range(2):
    plumo.denoise(photo)
    plumo.denoise(photo[::2, ::-1], "rgb", threads=2)
    plumo.denoise(np.asfortranarray(photo), threads=1)
    for bad in (np.zeros((4, 4)), np.zeros((0, 4, 3), np.uint8), [1]):
        try:
            plumo.denoise(bad)
        except (TypeError, ValueError):
            pass
    plumo.enhance_file(noisy, folder + "/out.png", less_blurry=True, threads=2)
    for source, target in [(folder + "/missing.png", folder + "/never.png"), (noisy, folder + "/out.unknown")]:
        try:
            plumo.enhance_file(source, target)
        except plumo.Error:
            pass
gc.collect()
print("leak check", ctypes.CDLL(None).__lsan_do_recoverable_leak_check())
"""


def test_calls_leave_no_unreachable_memory_of_the_module(tmp_path, noisy_path):
    if getattr(ctypes.CDLL(None), "__lsan_do_recoverable_leak_check", None) is None:
        pytest.skip("not a sanitized build: no LeakSanitizer in this process")
    report = tmp_path / "lsan"
    environment = dict(os.environ, PYTHONMALLOC="malloc",
                       ASAN_OPTIONS=f"detect_leaks=1:leak_check_at_exit=0:fast_unwind_on_malloc=0:log_path={report}")
    run = subprocess.run([sys.executable, "-c", EXERCISE, os.path.dirname(__file__), str(tmp_path), str(noisy_path)],
                         env=environment, capture_output=True, text=True)
    assert run.returncode == 0 and "leak check" in run.stdout, run.stdout + run.stderr
    text = "".join(path.read_text() for path in tmp_path.glob("lsan*"))
    blocks = re.split(r"\n(?=(?:Direct|Indirect) leak of)", text)
    # A block that passes through the module, outside its one-time initialisation.
    ours = [block for block in blocks if re.search(r"leak of", block) and re.search(r"plumo\.cpython|plumo::", block)
            and "PyInit_plumo" not in block]
    assert not ours, "\n".join(ours)
