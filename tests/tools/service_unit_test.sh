#!/usr/bin/env bash
# The service files: the directives the hub relies on are there; the bridge's templated unit
# reads its instance's options file, starts after the hub and keeps every hardening setting
# of the hub's unit except the two that the network to the broker changes; and
# systemd-analyze verify accepts each (the bridge's as an instance) with ExecStart pointing
# at the built program. Skips (77) the verification without systemd-analyze.
#   service_unit_test.sh HUB_UNIT HUB [BRIDGE_UNIT BRIDGE]
set -euo pipefail
unit=$1
hub=$2
bridge_unit=${3:-}
bridge=${4:-}
fail() { echo "service unit: $*" >&2; exit 1; }
has() {  # has UNIT DIRECTIVE...
  local file=$1 directive
  shift
  for directive in "$@"; do
    grep -qxF "$directive" "$file" || fail "$(basename "$file") lacks $directive"
  done
}
has "$unit" Type=notify RuntimeDirectory=zelvo RuntimeDirectoryMode=0750 \
  NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
  RestrictAddressFamilies=AF_UNIX 'ExecReload=/bin/kill -HUP $MAINPID' \
  'ExecStart=/usr/bin/zelvo-hub $ZELVO_HUB_OPTIONS' EnvironmentFile=-/etc/default/zelvo-hub
if [ -n "$bridge_unit" ]; then
  has "$bridge_unit" 'EnvironmentFile=/etc/zelvo/bridge-%i.conf' \
    'ExecStart=/usr/bin/zelvo-bridge $ZELVO_BRIDGE_OPTIONS' \
    'After=zelvo-hub.service network-online.target' \
    'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6' 'CapabilityBoundingSet=' UMask=0077
  # The hub's hardening section, line by line, less what differs by need.
  mapfile -t hardening < <(sed -n '/^# Hardening/,/^\[Install\]/p' "$unit" |
    grep -E '^[A-Z][A-Za-z]+=' | grep -vE '^(CapabilityBoundingSet|RestrictAddressFamilies)=')
  [ ${#hardening[@]} -gt 10 ] || fail "no hardening section found in $(basename "$unit")"
  has "$bridge_unit" "${hardening[@]}"
fi
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not found: skipped"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
verify() {  # verify UNIT PROGRAM NAME
  sed "s|^ExecStart=/usr/bin/$(basename "$2")|ExecStart=$2|" "$1" >"$tmp/$3"
  # The unit the bridge is ordered after need not exist here.
  systemd-analyze verify --man=no "$tmp/$3" 2>&1 | grep -v 'zelvo-hub\.service' >"$tmp/verify.log" || true
  [ ! -s "$tmp/verify.log" ] || { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify: $3"; }
}
verify "$unit" "$hub" zelvo-hub.service
[ -z "$bridge_unit" ] || verify "$bridge_unit" "$bridge" zelvo-bridge@.service
echo "service units verified"
