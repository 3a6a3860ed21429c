#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Measures plumo against common denoisers and prints the README's comparison table.

Usage: /usr/bin/python3 tools/compare.py [build/plumo] [docs/comparison.md]   (or: make compare)

Photographs (from scikit-image's bundled data, licences as its data module states them):
  astronaut  512 x 512  NASA, public domain
  coffee     400 x 600  Rachel Michetti, CC0
  rocket     426 x 640  SpaceX, public domain (its last row dropped, so that both sides are even)
Each gets Gaussian noise of standard deviation 10, 25 and 50 (0..255 scale) from NumPy's
default generator with a fixed seed, rounded and clipped to 8 bits, and is then denoised by
  plumo        the program as shipped (half size), run as a process on a PNG
  plumo -s     the same at full size
  OpenCV NLM   cv2.fastNlMeansDenoisingColored(h=10, hColor=10, 7, 21), its tutorial setting
  skimage NLM  denoise_nl_means with its own noise estimate: sigma = mean of estimate_sigma,
               h = 0.8 sigma, patch 5, distance 6, fast_mode (the scikit-image example)
  bilateral    cv2.bilateralFilter(d=9, sigmaColor=75, sigmaSpace=75), the OpenCV tutorial setting
PSNR is that of the 8-bit result against the clean photograph over all three channels. plumo
stamps a caption; the pixels it covers (found by running plumo on a flat grey image of the
same size, grown by 3 pixels) are left out of the PSNR of every method alike.
Seconds per megapixel: wall time divided by the photograph's megapixels. For plumo, one run
of the whole process, PNG decode and encode included (seconds long); for the others, the best
of REPEATS calls in this process (milliseconds long, where warm-up would otherwise show).
"""
import os
import platform
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np
import skimage
from skimage import data, img_as_float, img_as_ubyte
from skimage.restoration import denoise_nl_means, estimate_sigma

SIGMAS = (10, 25, 50)
SEED = 2026
REPEATS = int(os.environ.get("COMPARE_REPEATS", "3"))

PHOTOS = [
    ("astronaut", "public domain (NASA)", lambda: data.astronaut()),
    ("coffee", "CC0 (Rachel Michetti)", lambda: data.coffee()),
    ("rocket", "public domain (SpaceX)", lambda: data.rocket()[:426]),
]


def add_noise(clean_rgb, sigma, seed):
    rng = np.random.default_rng(seed)
    noisy = np.rint(clean_rgb.astype(np.float64) + rng.normal(0.0, sigma, clean_rgb.shape))
    return np.clip(noisy, 0, 255).astype(np.uint8)


def psnr(result, clean, keep):
    difference = (result.astype(np.float64) - clean.astype(np.float64))[keep]
    return 10.0 * np.log10(255.0 ** 2 / np.mean(difference ** 2))


def run_plumo(plumo, flags, bgr, folder):
    source = os.path.join(folder, "in.png")
    target = os.path.join(folder, "out.png")
    cv2.imwrite(source, bgr)
    start = time.perf_counter()
    subprocess.run([plumo, *flags, "-i", source, "-o", target], check=True,
                   stdout=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    result = cv2.imread(target, cv2.IMREAD_COLOR)
    if result is None or result.shape != bgr.shape:
        sys.exit("plumo gave %s for a photograph of %s" % (None if result is None else result.shape,
                                                            bgr.shape))
    return result, seconds


def caption_mask(plumo, shape, folder):
    """True where plumo's caption may have drawn; plumo keeps a flat image flat elsewhere."""
    flat = np.full(shape, 128, np.uint8)
    out, _ = run_plumo(plumo, ["-s"], flat, folder)
    drawn = np.any(out != flat, axis=2).astype(np.uint8)
    grown = cv2.dilate(drawn, np.ones((7, 7), np.uint8))
    return grown.astype(bool)


def skimage_nlm(bgr):
    image = img_as_float(bgr[:, :, ::-1])
    sigma = float(np.mean(estimate_sigma(image, channel_axis=-1)))
    result = denoise_nl_means(image, h=0.8 * sigma, sigma=sigma, fast_mode=True, patch_size=5,
                              patch_distance=6, channel_axis=-1)
    return img_as_ubyte(np.clip(result, 0, 1))[:, :, ::-1]


def methods(plumo, folder):
    return [
        ("plumo", lambda bgr: run_plumo(plumo, [], bgr, folder)),
        ("plumo -s", lambda bgr: run_plumo(plumo, ["-s"], bgr, folder)),
        ("OpenCV NLM (h 10)", timed(lambda bgr: cv2.fastNlMeansDenoisingColored(bgr, None, 10, 10, 7, 21))),
        ("skimage NLM (own sigma)", timed(skimage_nlm)),
        ("bilateral (9, 75, 75)", timed(lambda bgr: cv2.bilateralFilter(bgr, 9, 75, 75))),
    ]


def timed(function):
    def run(bgr):
        start = time.perf_counter()
        result = function(bgr)
        return result, time.perf_counter() - start
    return run


def best_of(name, method, bgr):
    best = None
    for _ in range(1 if name.startswith("plumo") else REPEATS):
        result, seconds = method(bgr)
        best = (result, seconds) if best is None or seconds < best[1] else best
    return best


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%s, %d cores available, %s; OpenCV %s, scikit-image %s" % (
        model, len(os.sched_getaffinity(0)), platform.platform(terse=True), cv2.__version__,
        skimage.__version__)


def main(plumo, out_path):
    started = time.time()
    psnrs = {}    # (method, photo, sigma) -> dB
    seconds = {}  # (method, photo, sigma) -> s per MP
    names = []
    with tempfile.TemporaryDirectory() as folder:
        for index, (photo, _, load) in enumerate(PHOTOS):
            clean_bgr = np.ascontiguousarray(load()[:, :, ::-1])
            keep = ~caption_mask(plumo, clean_bgr.shape, folder)
            megapixels = clean_bgr.shape[0] * clean_bgr.shape[1] / 1e6
            for sigma in SIGMAS:
                noisy_rgb = add_noise(clean_bgr[:, :, ::-1], sigma, SEED + 100 * index + sigma)
                noisy = np.ascontiguousarray(noisy_rgb[:, :, ::-1])
                psnrs[("noisy", photo, sigma)] = psnr(noisy, clean_bgr, keep)
                for name, method in methods(plumo, folder):
                    if name not in names:
                        names.append(name)
                    result, elapsed = best_of(name, method, noisy)
                    psnrs[(name, photo, sigma)] = psnr(result, clean_bgr, keep)
                    seconds[(name, photo, sigma)] = elapsed / megapixels
                    print("%-9s sigma %2d  %-24s %6.2f dB  %7.3f s/MP" % (
                        photo, sigma, name, psnrs[(name, photo, sigma)],
                        seconds[(name, photo, sigma)]), file=sys.stderr, flush=True)

    photos = [p for p, _, _ in PHOTOS]
    lines = []
    lines.append("Mean PSNR in dB over %s (higher is better), and seconds per megapixel "
                 "(mean over all %d cases):" % (", ".join(photos), len(photos) * len(SIGMAS)))
    lines.append("")
    lines.append("| method | " + " | ".join("σ = %d" % s for s in SIGMAS) + " | s / MP |")
    lines.append("|---|" + "---:|" * (len(SIGMAS) + 1))
    for name in ["noisy"] + names:
        cells = ["%.2f" % np.mean([psnrs[(name, p, s)] for p in photos]) for s in SIGMAS]
        time_cell = ("%.3f" % np.mean([seconds[(name, p, s)] for p in photos for s in SIGMAS])
                     if name != "noisy" else "")
        lines.append("| %s | %s | %s |" % (name, " | ".join(cells), time_cell))
    lines.append("")
    lines.append("PSNR in dB per photograph:")
    lines.append("")
    header = ["%s σ %d" % (p, s) for p in photos for s in SIGMAS]
    lines.append("| method | " + " | ".join(header) + " |")
    lines.append("|---|" + "---:|" * len(header))
    for name in ["noisy"] + names:
        cells = ["%.2f" % psnrs[(name, p, s)] for p in photos for s in SIGMAS]
        lines.append("| %s | %s |" % (name, " | ".join(cells)))
    lines.append("")
    lines.append("Measured by `make compare` on %s, %s; plumo one run per case, the others best "
                 "of %d; whole comparison %.0f s." % (
                     machine(), time.strftime("%Y-%m-%d", time.gmtime()), REPEATS,
                     time.time() - started))
    table = "\n".join(lines) + "\n"
    with open(out_path, "w") as out:
        out.write(table)
    print(table)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/plumo",
         sys.argv[2] if len(sys.argv) > 2 else "docs/comparison.md")
