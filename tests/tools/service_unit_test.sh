#!/usr/bin/env bash
# The service file: the directives the hub relies on are there, and systemd-analyze verify
# accepts it with ExecStart pointing at the built hub. Skips (77) without systemd-analyze.
set -euo pipefail
unit=$1
hub=$2
fail() { echo "service unit: $*" >&2; exit 1; }
for directive in Type=notify RuntimeDirectory=zelvo RuntimeDirectoryMode=0750 \
  NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
  RestrictAddressFamilies=AF_UNIX 'ExecReload=/bin/kill -HUP $MAINPID' \
  'ExecStart=/usr/bin/zelvo-hub $ZELVO_HUB_OPTIONS' EnvironmentFile=-/etc/default/zelvo-hub; do
  grep -qxF "$directive" "$unit" || fail "missing $directive"
done
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not found: skipped"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed "s|^ExecStart=/usr/bin/zelvo-hub|ExecStart=$hub|" "$unit" >"$tmp/zelvo-hub.service"
systemd-analyze verify --man=no "$tmp/zelvo-hub.service"
echo "service unit verified"
