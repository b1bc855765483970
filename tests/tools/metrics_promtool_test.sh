#!/usr/bin/env bash
# The metrics file as Prometheus takes it: a hub serves a client (an echo and a plain
# packet), prints a statistics line, and `promtool check metrics` (parsing and the naming
# lints) accepts the file it wrote. Skips (77) without promtool, unless
# ZELVO_REQUIRE_PROMTOOL=1 (CI, which installs Debian's prometheus package for it).
#   metrics_promtool_test.sh ZELVO_HUB ZELVO_IPC
set -euo pipefail
hub=$1
cli=$2
fail() {
  echo "metrics promtool: $*" >&2
  exit 1
}
if ! command -v promtool >/dev/null; then
  [ "${ZELVO_REQUIRE_PROMTOOL:-0}" = 1 ] && fail "promtool is not installed"
  echo "promtool not found: skipped"
  exit 77
fi
tmp=$(mktemp -d)
hub_pid=
cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
metrics=$tmp/zelvo.prom
"$hub" --install-dir "$tmp" --stats-interval 0 --metrics-file "$metrics" --echo T_ECHO \
  >"$tmp/out" 2>"$tmp/err" &
hub_pid=$!
for _ in $(seq 100); do
  grep -q 'zelvo-hub listening on' "$tmp/err" && break
  sleep 0.1
done
grep -q 'zelvo-hub listening on' "$tmp/err" || fail "the hub did not start: $(cat "$tmp/err")"

# Before any report: every figure is there, at 0.
promtool check metrics <"$metrics" || fail "refused at the start: $(cat "$metrics")"

"$cli" --dir "$tmp" --name asker listen --count 1 --timeout-ms 5000 >"$tmp/heard" \
  2>"$tmp/listener" &
listener=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$tmp/listener" && break
  sleep 0.1
done
"$cli" --dir "$tmp" --name asker send-ex T_ECHO ping
"$cli" --dir "$tmp" send '{"type":"T_PLAIN"}'
wait "$listener" || fail "the echo did not come back"
kill -USR1 "$hub_pid"
for _ in $(seq 100); do
  grep -Eq '^zelvo_ipc_sent_packets_total [1-9]' "$metrics" && break
  sleep 0.1
done
grep -Eq '^zelvo_ipc_sent_packets_total [1-9]' "$metrics" ||
  fail "the hub's writes are not counted: $(cat "$metrics")"
promtool check metrics <"$metrics" || fail "refused: $(cat "$metrics")"
mode=$(stat -c %a "$metrics")
[ "$mode" = 640 ] || fail "mode $mode, not 640"
echo "metrics file accepted by promtool ($(grep -c '^# TYPE' "$metrics") metrics)"
