#!/usr/bin/env bash
# Installs the Debian packages that building and testing plumo needs, when they are missing.
set -euo pipefail

packages=(g++ cmake make pkg-config libopencv-dev libtbb-dev libexiv2-dev libjpeg62-turbo-dev libpng-dev libtiff-dev libwebp-dev libheif-dev libheif-examples libgtest-dev libbenchmark-dev
          groff-base parallel python3-opencv
          pybind11-dev python3-dev python3-numpy python3-pytest
          python3-skimage dpkg-dev fakeroot file lintian openssh-server rsync "$@")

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
