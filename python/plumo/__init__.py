# SPDX-License-Identifier: Apache-2.0
"""plumo: a patch-cluster photo denoiser.

denoise(image) removes the noise of a uint8 NumPy array (H x W x 3, H x W x 4 or grey
H x W); enhance_file(input, output) does what the plumo program does for one photograph.
Both release the GIL, use every core the process may run on unless threads=N limits them,
and stop on Ctrl-C.
"""
from ._plumo import Error, InputNotFoundError, __version__, denoise, enhance_file

__all__ = ["Error", "InputNotFoundError", "__version__", "denoise", "enhance_file"]
