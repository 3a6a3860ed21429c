# SPDX-License-Identifier: Apache-2.0
# Types of the compiled part of the package plumo.
import os
from typing import Literal, Optional, Union

import numpy
import numpy.typing

__version__: str

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

class Error(RuntimeError):
    message: str
    filename: _Path
    reason: Optional[str]
    detail: Optional[str]

class InputNotFoundError(Error, FileNotFoundError):
    filename: _Path

def denoise(
    image: numpy.typing.NDArray[numpy.uint8],
    channel_order: Literal["bgr", "rgb"] = "bgr",
    *,
    threads: Optional[int] = None,
) -> numpy.typing.NDArray[numpy.uint8]: ...

def enhance_file(
    input: _Path,
    output: _Path,
    less_blurry: bool = False,
    *,
    threads: Optional[int] = None,
) -> None: ...
