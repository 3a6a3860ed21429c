#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the README's batch command lines, exactly as printed there, on a folder of three
# small photographs (one with a blank in its name, one in a subfolder), then again with a
# broken file among them: every good photograph is enhanced and the failure is reported.
# The recipe for several machines runs with this machine (":") as its only host.
# Arguments: the plumo binary, README.md.
set -euo pipefail
plumo=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
readme=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

# The shell block that follows the line "<!-- tested: NAME -->" in the README.
block() {
  awk -v mark="<!-- tested: $1 -->" '
    $0 == mark { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$readme"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/plumo-batch-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
ln -s "$plumo" "$work/bin/plumo"
export PATH="$work/bin:$PATH"

make_photos() {
  rm -rf "$work/photos" "$work/clean" "$work/clean.log"
  mkdir -p "$work/photos/trip"
  /usr/bin/python3 - "$work/photos" <<'PY'
import sys, cv2, numpy as np
folder = sys.argv[1]
rng = np.random.default_rng(11)
for name, (h, w) in {"a.jpg": (40, 56), "b c.png": (33, 47), "trip/d.JPG": (50, 38)}.items():
    cv2.imwrite(f"{folder}/{name}", rng.integers(0, 256, (h, w, 3), dtype=np.uint8))
PY
}

check_outputs() {
  /usr/bin/python3 - "$work" <<'PY' || fail "$1: outputs missing or of the wrong size"
import sys, cv2
work = sys.argv[1]
for source, result in [("a.jpg", "a.jpg"), ("b c.png", "b c.png"), ("trip/d.JPG", "d.JPG")]:
    a = cv2.imread(f"{work}/photos/{source}")
    b = cv2.imread(f"{work}/clean/{result}")
    assert b is not None and a.shape == b.shape, (source, None if b is None else b.shape)
PY
}

for name in batch-xargs batch-parallel; do
  commands=$(block "$name")
  [ -n "$commands" ] || fail "no block marked $name in $readme"

  make_photos
  (cd "$work" && bash -e -c "$commands" >/dev/null) || fail "$name: status $? on good photographs"
  check_outputs "$name"

  make_photos
  echo "not a photograph" >"$work/photos/broken.jpg"
  status=0
  (cd "$work" && bash -e -c "$commands" >/dev/null 2>&1) || status=$?
  [ "$status" -ne 0 ] || fail "$name: a broken photograph went unreported"
  check_outputs "$name with a broken photograph"
  [ ! -e "$work/clean/broken.jpg" ] || fail "$name: output written for the broken photograph"
  echo "$name: ok (status $status with a broken photograph)"
done

# Several machines: the same command line with this machine as the only host. The results
# land beside the photographs, and --cleanup must leave the photographs themselves alone.
commands=$(block batch-sshlogin)
[ -n "$commands" ] || fail "no block marked batch-sshlogin in $readme"
commands=$(printf '%s\n' "$commands" | sed -E 's/--sshlogin [^ ]+/--sshlogin 1\/:/')
make_photos
(cd "$work" && bash -e -c "$commands" >/dev/null 2>&1) || fail "batch-sshlogin: status $?"
/usr/bin/python3 - "$work" <<'PY' || fail "batch-sshlogin: photographs or results missing"
import sys, cv2
work = sys.argv[1]
for source, result in [("a.jpg", "a_clean.png"), ("trip/d.JPG", "trip/d_clean.png")]:
    a = cv2.imread(f"{work}/photos/{source}")
    b = cv2.imread(f"{work}/photos/{result}")
    assert a is not None and b is not None and a.shape == b.shape, source
PY
echo "batch-sshlogin: ok"
