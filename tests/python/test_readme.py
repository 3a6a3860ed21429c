# SPDX-License-Identifier: Apache-2.0
# The README's Python examples, run as printed on photographs made here.
import os
import pathlib
import subprocess
import sys

import cv2
import numpy as np
import pytest

import plumo
from conftest import colourful_photo, required_path, run_program


def readme_block(name):
    """The code block after the line "<!-- tested: NAME -->" of the README."""
    lines = required_path("PLUMO_README").read_text().splitlines()
    start = lines.index(f"<!-- tested: {name} -->") + 1
    assert lines[start].startswith("```")
    end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("```"))
    return "\n".join(lines[start + 1:end]) + "\n"


def run_block(name, folder):
    return subprocess.run([sys.executable, "-c", readme_block(name)], cwd=folder, capture_output=True,
                          text=True, env=os.environ)


def test_readme_denoise_on_arrays_of_opencv_and_scikit_image(tmp_path):
    pytest.importorskip("skimage.io", reason="scikit-image (Debian python3-skimage) is not installed")
    cv2.imwrite(str(tmp_path / "photo.jpg"), colourful_photo(70, 90, 3))
    run = run_block("python-denoise", tmp_path)
    assert run.returncode == 0, run.stderr
    photo = cv2.imread(str(tmp_path / "photo.jpg"))
    expected = plumo.denoise(photo)
    np.testing.assert_array_equal(cv2.imread(str(tmp_path / "photo_clean.png")), expected)
    np.testing.assert_array_equal(cv2.imread(str(tmp_path / "photo_clean_rgb.png")), expected)


def test_readme_folder_with_concurrent_futures(tmp_path, plumo_binary):
    photos = tmp_path / "photos"
    photos.mkdir()
    for number in range(3):
        cv2.imwrite(str(photos / f"p{number}.jpg"), colourful_photo(40 + 6 * number, 60, number))
    (photos / "broken.jpg").write_bytes(b"not a photograph")
    run = run_block("python-folder", tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout == ("cannot read input! 'photos/broken.jpg': "
                          "not a photograph format plumo reads: no known signature\n")
    for number in range(3):
        expected = tmp_path / f"expected{number}.jpg"
        assert run_program(plumo_binary, "-i", photos / f"p{number}.jpg", "-o", expected).returncode == 0
        assert (tmp_path / "clean" / f"p{number}.jpg").read_bytes() == expected.read_bytes()
    assert sorted(p.name for p in (tmp_path / "clean").iterdir()) == ["p0.jpg", "p1.jpg", "p2.jpg"]
