#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Regenerates samples/astronaut_noisy_sigma15_seed7.png.

Source: astronaut.png from scikit-image's data folder (Debian package python3-skimage),
a NASA photograph in the public domain. Gaussian noise of standard deviation 15 (on the
0..255 scale) is added with NumPy's default generator seeded with 7, then the values are
rounded and clipped to 8 bits.
"""
import sys

import numpy as np
from skimage import data, io

SIGMA = 15.0
SEED = 7


def main(out_path):
    clean = data.astronaut().astype(np.float64)
    rng = np.random.default_rng(SEED)
    noisy = np.clip(np.rint(clean + rng.normal(0.0, SIGMA, clean.shape)), 0, 255)
    io.imsave(out_path, noisy.astype(np.uint8), check_contrast=False)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "samples/astronaut_noisy_sigma15_seed7.png")
