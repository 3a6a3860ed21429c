# SPDX-License-Identifier: Apache-2.0
# Shared fixtures of the tests of the Python module plumo. The module is the one on
# PYTHONPATH (the build tree or an installed prefix); the tests compare it with the program
# and with the C++ library, whose paths come from the environment.
import os
import pathlib
import subprocess

import cv2
import numpy as np
import pytest

import plumo


def required_path(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"the environment names no {name}")
    return pathlib.Path(value)


@pytest.fixture(scope="session")
def plumo_binary():
    return required_path("PLUMO_BINARY")


@pytest.fixture(scope="session")
def data_dir():
    return required_path("PLUMO_TEST_DATA")


@pytest.fixture(scope="session")
def noisy_path(data_dir):
    return data_dir / "lock_noisy_96x80_sigma20_seed21.png"


@pytest.fixture(scope="session")
def noisy(noisy_path):
    image = cv2.imread(str(noisy_path), cv2.IMREAD_COLOR)
    assert image is not None and image.shape == (80, 96, 3)
    return image


def colourful_photo(rows, cols, seed):
    """A photograph with smooth colour gradients, edges and Gaussian noise, BGR."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols]
    clean = np.stack([60 + 120 * x / cols, 200 - 150 * y / rows, 40 + 60 * ((x // 16 + y // 16) % 2)], axis=2)
    noisy = clean + rng.normal(0, 18, clean.shape)
    return np.clip(np.rint(noisy), 0, 255).astype(np.uint8)


@pytest.fixture(scope="session")
def colourful():
    return colourful_photo(90, 140, 5)


def run_program(binary, *arguments, cwd=None):
    return subprocess.run([str(binary), *map(str, arguments)], capture_output=True, text=True, cwd=cwd)
