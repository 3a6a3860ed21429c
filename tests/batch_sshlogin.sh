#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the README's recipe for several machines through a real ssh server: Debian's sshd on
# 127.0.0.1 with a host key, a client key and a configuration of its own in a temporary
# folder, its sessions starting in a second, separate folder (the "remote" machine). Every
# result must come back next to its photograph, with the bytes of a local run, and nothing may
# be left in the remote folder. Exits 77 (skipped) where the server cannot run here.
# Arguments: the plumo binary, README.md.
set -euo pipefail
plumo=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
readme=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIPPED: $*" >&2; exit 77; }

sshd=/usr/sbin/sshd
[ -x "$sshd" ] || skip "no $sshd (Debian package openssh-server)"
for tool in ssh ssh-keygen parallel; do
  command -v "$tool" >/dev/null || skip "no $tool on PATH"
done

commands=$(awk -v mark="<!-- tested: batch-sshlogin -->" '
  $0 == mark { found = 1; next }
  found && /^```/ { if (inside) exit; inside = 1; next }
  inside { print }' "$readme")
[ -n "$commands" ] || fail "no block marked batch-sshlogin in $readme"

work=$(mktemp -d "${TMPDIR:-/tmp}/plumo-ssh-XXXXXX")
server=""
stop_server() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=""
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT
chmod 700 "$work"
mkdir "$work/remote-bin" "$work/remote" "$work/local"
# plumo is on the remote sessions' PATH only, and tells where it ran.
cat >"$work/remote-bin/plumo" <<WRAPPER
#!/bin/sh
echo "\$PWD" >>"$work/remote-runs.log"
exec "$plumo" "\$@"
WRAPPER
chmod +x "$work/remote-bin/plumo"

ssh-keygen -q -t ed25519 -N '' -C plumo-test-host -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -C plumo-test-client -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
: >"$work/ssh_config"  # the client reads no configuration but its command line
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Sessions start in the remote folder, with plumo and this PATH, whatever the account's home
# and profile are.
cat >"$work/sshd_config" <<CONFIG
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
AllowUsers $(id -un)
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
PermitUserEnvironment no
X11Forwarding no
AllowTcpForwarding no
PrintMotd no
LogLevel ERROR
ForceCommand cd $work/remote && PATH=$work/remote-bin:$PATH && export PATH && eval "\$SSH_ORIGINAL_COMMAND"
CONFIG

# As root, sshd wants its empty privilege separation folder /run/sshd; where the system has
# none, the server gets a private /run of its own rather than a change to the system's.
launcher=()
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
  unshare --mount --propagation private true 2>/dev/null \
    || skip "no /run/sshd and no private mount namespace for one (unshare --mount)"
  launcher=(unshare --mount --propagation private sh -c 'mount -t tmpfs tmpfs /run && mkdir -m 0755 /run/sshd && exec "$@"' sh)
fi

ssh_command=""
for attempt in 1 2 3; do
  port=$(free_port)
  "${launcher[@]}" "$sshd" -D -e -f "$work/sshd_config" -p "$port" -h "$work/host_key" \
    -o ListenAddress=127.0.0.1 2>>"$work/sshd.log" &
  server=$!
  echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$work/host_key.pub")" >"$work/known_hosts"
  ssh_command="ssh -F $work/ssh_config -p $port -i $work/client_key -o IdentitiesOnly=yes -o BatchMode=yes"
  ssh_command+=" -o UserKnownHostsFile=$work/known_hosts -o GlobalKnownHostsFile=$work/known_hosts -o StrictHostKeyChecking=yes"
  for _ in $(seq 50); do
    if answer=$($ssh_command 127.0.0.1 pwd 2>/dev/null) && [ "$answer" = "$work/remote" ]; then break 2; fi
    kill -0 "$server" 2>/dev/null || break
    sleep 0.2
  done
  stop_server
done
if [ -z "$server" ]; then
  cat "$work/sshd.log" >&2
  [ "$(id -u)" -eq 0 ] || skip "sshd did not start as $(id -un) (it runs as root)"
  fail "sshd did not start or did not let the test's key in"
fi
echo "sshd (process $server) on 127.0.0.1:$port"
command -v rsync >/dev/null || skip "sshd runs, but parallel copies files with rsync, not on PATH (Debian package rsync)"

# The photographs, and the results that a local run gives for them.
/usr/bin/python3 - "$work/local" <<'PY'
import sys, cv2, numpy as np
folder = sys.argv[1]
rng = np.random.default_rng(11)
for name, (h, w) in {"photos/a.jpg": (40, 56), "photos/b c.png": (33, 47), "photos/trip/d.JPG": (50, 38)}.items():
    import os
    os.makedirs(os.path.dirname(f"{folder}/{name}"), exist_ok=True)
    cv2.imwrite(f"{folder}/{name}", rng.integers(0, 256, (h, w, 3), dtype=np.uint8))
PY
mkdir "$work/expected"
for photo in a.jpg trip/d.JPG; do
  "$plumo" -s -i "$work/local/photos/$photo" -o "$work/expected/$(basename "${photo%.*}")_clean.png" >/dev/null
done

# The recipe as printed, with 127.0.0.1 as its only host and the test's keys for ssh.
export PLUMO_TEST_SSH=$ssh_command
commands=$(printf '%s\n' "$commands" | sed -E 's|--sshlogin [^ ]+|--ssh "$PLUMO_TEST_SSH" --sshlogin 1/127.0.0.1|')
grep -q -- '--sshlogin 1/127.0.0.1' <<<"$commands" || fail "no --sshlogin in the recipe"
status=0
(cd "$work/local" && bash -e -c "$commands" >"$work/recipe.log" 2>&1) || status=$?
[ "$status" -eq 0 ] || { cat "$work/recipe.log"; fail "the recipe failed with status $status"; }

for result in a_clean.png trip/d_clean.png; do
  [ -f "$work/local/photos/$result" ] || { cat "$work/recipe.log"; fail "$result did not come back"; }
  cmp -s "$work/local/photos/$result" "$work/expected/$(basename "$result")" || fail "$result differs from a local run"
done
for photo in a.jpg "b c.png" trip/d.JPG; do
  [ -f "$work/local/photos/$photo" ] || fail "the photograph $photo is gone"
done
[ ! -e "$work/local/photos/b c_clean.png" ] || fail "a PNG was enhanced by a recipe for JPEG files"
runs=$(sort -u "$work/remote-runs.log" 2>/dev/null)
[ "$(wc -l <"$work/remote-runs.log")" -eq 2 ] && [ "$runs" = "$work/remote" ] || fail "plumo ran in: $runs"
left=$(cd "$work/remote" && find . -mindepth 1)
[ -z "$left" ] || fail "left in the remote folder: $left"
grep -q . "$work/sshd.log" && { echo "sshd said:"; cat "$work/sshd.log"; }
stop_server
echo "batch-sshlogin through sshd: ok"
