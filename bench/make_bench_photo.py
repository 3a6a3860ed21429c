#!/usr/bin/python3
"""Writes the photograph of the whole-program benchmark: scikit-image's astronaut (the source
of samples/astronaut_noisy_sigma15_seed7.png, 512 x 512) mirrored at its edges out to
1800 x 1200 pixels (2.16 megapixels), with Gaussian noise of standard deviation 25 on the
0..255 scale from NumPy's default generator seeded with 25, rounded and clipped to 8 bits.

usage: bench/make_bench_photo.py OUTPUT.png
"""
import sys

import numpy as np
from skimage import data, io

WIDTH, HEIGHT = 1800, 1200
SIGMA = 25.0
SEED = 25


def main(out_path):
    clean = data.astronaut().astype(np.float64)
    rows, cols = clean.shape[:2]
    # Mirrored copies side by side and below, as many as the size needs.
    mirrored = np.pad(clean, ((0, HEIGHT - rows), (0, WIDTH - cols), (0, 0)), mode="symmetric")
    rng = np.random.default_rng(SEED)
    noisy = np.clip(np.rint(mirrored + rng.normal(0.0, SIGMA, mirrored.shape)), 0, 255)
    io.imsave(out_path, noisy.astype(np.uint8), check_contrast=False)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    main(sys.argv[1])
