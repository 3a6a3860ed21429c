# SPDX-License-Identifier: Apache-2.0
# scikit-build's entry: the package plumo (python/plumo) with its compiled part, built and
# installed by the project's CMake (the python component alone, no tests).
import re
from pathlib import Path

from skbuild import setup

header = Path(__file__).with_name("include").joinpath("plumo", "denoise.hpp").read_text()
version = ".".join(re.search(rf"#define PLUMO_VERSION_{part} (\d+)", header).group(1)
                   for part in ("MAJOR", "MINOR", "PATCH"))

setup(
    version=version,
    packages=["plumo"],
    package_dir={"": "python"},
    package_data={"plumo": ["py.typed", "_plumo.pyi"]},
    cmake_args=["-DCMAKE_BUILD_TYPE=Release", "-DPLUMO_PYTHON=ON", "-DPLUMO_TESTS=OFF"],
    cmake_install_target="install-python",
)
