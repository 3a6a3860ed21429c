#!/usr/bin/python3
"""The peer a user would pick instead of plumo: OpenCV's non-local means for colour photos,
with the parameters of its documentation's example. Reads, denoises, writes.

usage: bench/peer_nlmeans.py INPUT OUTPUT
"""
import sys

import cv2


def main(in_path, out_path):
    src = cv2.imread(in_path, cv2.IMREAD_COLOR)
    if src is None:
        sys.exit("cannot read " + in_path)
    dst = cv2.fastNlMeansDenoisingColored(src, None, 10, 10, 7, 21)
    if not cv2.imwrite(out_path, dst):
        sys.exit("cannot write " + out_path)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    main(sys.argv[1], sys.argv[2])
