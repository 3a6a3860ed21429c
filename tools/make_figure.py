#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Makes docs/sample_crops.png: the bundled sample, noisy, after `plumo` and after `plumo -s`,
side by side on 1:1 crops (no scaling), away from the stamped caption.

Usage: /usr/bin/python3 tools/make_figure.py [build/plumo] [docs/sample_crops.png]
"""
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np

SAMPLE = "samples/astronaut_noisy_sigma15_seed7.png"
# (x, y, width, height) in the 512 x 512 sample: the face, and the mission badge. Both end
# above row 445, where the caption's glyphs begin.
CROPS = [(130, 30, 200, 150), (90, 290, 200, 150)]
GAP = 6
LABEL_HEIGHT = 26


def enhanced(plumo, flags, folder):
    out = os.path.join(folder, "out%s.png" % "".join(flags))
    subprocess.run([plumo, *flags, "-i", SAMPLE, "-o", out], check=True,
                   stdout=subprocess.DEVNULL)
    return cv2.imread(out, cv2.IMREAD_COLOR)


def label(text, width):
    strip = np.full((LABEL_HEIGHT, width, 3), 255, np.uint8)
    size, _ = cv2.getTextSize(text, cv2.FONT_HERSHEY_SIMPLEX, 0.55, 1)
    cv2.putText(strip, text, ((width - size[0]) // 2, 18), cv2.FONT_HERSHEY_SIMPLEX, 0.55,
                (0, 0, 0), 1, cv2.LINE_AA)
    return strip


def main(plumo, out_path):
    with tempfile.TemporaryDirectory() as folder:
        columns = [("noisy (sigma 15)", cv2.imread(SAMPLE, cv2.IMREAD_COLOR)),
                   ("plumo", enhanced(plumo, [], folder)),
                   ("plumo -s", enhanced(plumo, ["-s"], folder))]
    rows = []
    for x, y, w, h in CROPS:
        row = []
        for _, image in columns:
            row.append(image[y:y + h, x:x + w])
            row.append(np.full((h, GAP, 3), 255, np.uint8))
        rows.append(np.hstack(row[:-1]))
        rows.append(np.full((GAP, rows[-1].shape[1], 3), 255, np.uint8))
    width = rows[0].shape[1]
    header = np.hstack([np.hstack([label(name, CROPS[0][2]), np.full((LABEL_HEIGHT, GAP, 3), 255, np.uint8)])
                        for name, _ in columns])[:, :width]
    figure = np.vstack([header] + rows[:-1])
    cv2.imwrite(out_path, figure, [cv2.IMWRITE_PNG_COMPRESSION, 9])
    print("wrote", out_path, "%dx%d" % (figure.shape[1], figure.shape[0]))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/plumo",
         sys.argv[2] if len(sys.argv) > 2 else "docs/sample_crops.png")
