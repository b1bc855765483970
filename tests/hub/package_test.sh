#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the example host against the
# installed CMake package and pkg-config file, and runs it.
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
cmake -S "$src/examples/host" -B "$tmp/example" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/example" >/dev/null
mkdir -p "$tmp/run"
LD_LIBRARY_PATH="$tmp/prefix/lib" "$tmp/example/example-host" "$tmp/run" | grep -q "hello from the host"
# The pkg-config file names the same libraries.
PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig" pkg-config --libs zelvoIpc | grep -q -- -lzelvoIpc
echo "package test passed"
