#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The man page renders without a single groff warning (all warnings enabled).
set -euo pipefail
page=$1
[ -s "$page" ] || { echo "no man page at $page" >&2; exit 1; }
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "$warnings" >&2
  exit 1
fi
