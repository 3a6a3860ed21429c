#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages that plumo needs, when they are missing:
#   tools/install-deps.sh [--build | --test] [PACKAGE...]
# --build (the default): what building and running the program, the library and the Python
# module need (make demo, make install); --test: that and the test tools (make test). Extra
# packages are added to either. Nothing here installs a service: the ssh test uses Debian's
# sshd where the system has it and is skipped where it has not.
set -euo pipefail

build_packages=(g++ cmake make pkg-config libopencv-dev libtbb-dev libexiv2-dev libjpeg62-turbo-dev zlib1g-dev
                libpng-dev libtiff-dev libwebp-dev libheif-dev
                pybind11-dev python3-dev python3-numpy)
test_packages=(libgtest-dev groff-base parallel python3-opencv python3-pytest python3-skimage python3-skbuild
               python3-venv python3-pip mypy dpkg-dev fakeroot file lintian rsync libheif-examples
               libimage-exiftool-perl mate-backgrounds)

group=build
case ${1:-} in
  --build) shift ;;
  --test) group=test; shift ;;
esac
packages=("${build_packages[@]}")
[ "$group" = test ] && packages+=("${test_packages[@]}")
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "plumo needs these Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q "${missing[@]}"
