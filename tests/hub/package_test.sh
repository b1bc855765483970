#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as a new user would, without
# LD_LIBRARY_PATH (but for a build for /usr, which has no run paths): the installed
# zelvo-hub and zelvo-ipc run and talk, the example host builds against the installed CMake
# package and runs, a consumer built with pkg-config alone runs, a client program on client/
# and wire/ alone and a host program on libzelvoHost alone run, and exactly the public
# headers are installed.
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d)
hub_pid=
cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
unset LD_LIBRARY_PATH
fail() { echo "package test: $*" >&2; exit 1; }

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libzelvoIpc.so.1' -printf '%h\n' | head -n1)
[ -n "$libdir" ] || fail "libzelvoIpc.so.1 not installed"
# A build for a prefix whose library directory the system searches (/usr, as the Debian
# packages are built) installs no run paths; moved elsewhere, its tools need to be told.
if ! readelf -d "$prefix/bin/zelvo-hub" | grep -q '(RUNPATH)'; then
  echo "package test: a build without run paths (prefix $(grep -m1 '^CMAKE_INSTALL_PREFIX:' "$build/CMakeCache.txt" | cut -d= -f2)); LD_LIBRARY_PATH=$libdir"
  export LD_LIBRARY_PATH=$libdir
fi

# The installed tools start from the prefix alone.
"$prefix/bin/zelvo-hub" --version | grep -q '^zelvo-hub [0-9]' || fail "zelvo-hub --version"
"$prefix/bin/zelvo-ipc" --version | grep -q '^zelvo-ipc [0-9]' || fail "zelvo-ipc --version"
"$prefix/bin/zelvo-ipc" --help >/dev/null || fail "zelvo-ipc --help"

# The installed hub serves the installed client.
mkdir -p "$tmp/run"
"$prefix/bin/zelvo-hub" --install-dir "$tmp/run" --stats-interval 0 2>"$tmp/hub.err" &
hub_pid=$!
sock="$tmp/run/Zelvo-<Guid(3E9B71C4-0F6A-4D28-B5E3-92C7A1D04F6B)>"
for _ in $(seq 100); do grep -q "zelvo-hub listening on" "$tmp/hub.err" && break; sleep 0.1; done
grep -q "zelvo-hub listening on" "$tmp/hub.err" || fail "the installed hub did not start: $(cat "$tmp/hub.err")"
"$prefix/bin/zelvo-ipc" --socket "$sock" --name lsn listen --type T_PKG --count 1 \
  --timeout-ms 5000 >"$tmp/got" 2>"$tmp/lsn.err" &
lsn=$!
for _ in $(seq 100); do grep -q "listening on" "$tmp/lsn.err" && break; sleep 0.05; done
"$prefix/bin/zelvo-ipc" --socket "$sock" send '{"type":"T_PKG"}' || fail "zelvo-ipc send"
wait "$lsn" || fail "the installed listener got nothing: $(cat "$tmp/lsn.err")"
grep -qx '{"type":"T_PKG"}' "$tmp/got" || fail "the listener printed $(cat "$tmp/got")"
kill "$hub_pid"
wait "$hub_pid" || fail "the hub did not stop cleanly"
hub_pid=

# The example host through the CMake package.
cmake -S "$src/examples/host" -B "$tmp/example" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/example" >/dev/null
mkdir -p "$tmp/run-cmake"
"$tmp/example/example-host" "$tmp/run-cmake" | grep -q "hello from the host" ||
  fail "the CMake-built example did not run"

# The same program through pkg-config alone; the run path is the consumer's choice.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --variable=prefix zelvoIpc | xargs realpath)" = "$(realpath "$prefix")" ] ||
  fail "pkg-config answers prefix $(pkg-config --variable=prefix zelvoIpc)"
pc_libdir=$(pkg-config --variable=libdir zelvoIpc)
# shellcheck disable=SC2046
c++ -std=c++17 -o "$tmp/pc-example" "$src/examples/host/main.cpp" \
  $(pkg-config --cflags --libs zelvoIpc) -Wl,-rpath,"$pc_libdir" || fail "pkg-config build"
mkdir -p "$tmp/run-pc"
"$tmp/pc-example" "$tmp/run-pc" | grep -q "hello from the host" ||
  fail "the pkg-config-built example did not run"
# shellcheck disable=SC2046
c++ -std=c++17 -x c++ -o "$tmp/pc-client" - $(pkg-config --cflags --libs zelvoIpcClient) \
  -Wl,-rpath,"$(pkg-config --variable=libdir zelvoIpcClient)" <<'EOF' || fail "client build"
#include "client/ZelvoIpcClient.h"
int main() { return zelvo::SocketPathInDir("/x").empty() ? 1 : 0; }
EOF
"$tmp/pc-client" || fail "the pkg-config-built client did not run"

# The man pages, bash completion and the service, naming the installed hub.
for f in share/man/man1/zelvo-hub.1 share/man/man1/zelvo-ipc.1 \
  share/bash-completion/completions/zelvo-hub share/bash-completion/completions/zelvo-ipc; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
grep -qx "ExecStart=$prefix/bin/zelvo-hub \$ZELVO_HUB_OPTIONS" "$prefix/lib/systemd/system/zelvo-hub.service" ||
  fail "the installed service does not start the installed hub"
if [ -x "$prefix/bin/zelvo-bridge" ]; then
  "$prefix/bin/zelvo-bridge" --version | grep -q '^zelvo-bridge [0-9]' || fail "zelvo-bridge --version"
  for f in share/man/man1/zelvo-bridge.1 share/bash-completion/completions/zelvo-bridge; do
    [ -f "$prefix/$f" ] || fail "$f not installed"
  done
  grep -qx "ExecStart=$prefix/bin/zelvo-bridge \$ZELVO_BRIDGE_OPTIONS" \
    "$prefix/lib/systemd/system/zelvo-bridge@.service" ||
    fail "the installed bridge unit does not start the installed bridge"
fi

# Only the public interface is installed, and each of its headers compiles on its own
# against the installed tree (so none of them needs a header that stayed behind).
if find "$prefix/include" -name '*Private*' -o -name '*Internal*' -o -name 'IpcFrameCodec.h' \
  -o -name 'ServerImpl.h' -o -name 'FakeIpcServer.h' | grep -q .; then
  fail "internal headers installed"
fi
# Exactly these: a header added to or dropped from the interface is a decision, made here too.
expected="client/ZelvoIpcClient.h
host/Export.h
host/Monitor.h
host/MtIntf.h
host/OnlineClientConf.h
host/OvxDir.h
host/OvxLock.h
host/OvxLog.h
host/OvxString.h
host/OvxThread.h
host/SimpleSerialization.h
host/Singleton.h
host/ThreadAnnotations.h
ipc/IpcExport.h
ipc/IpcFacade.h
ipc/IpcFormats.h
ipc/IpcHelpers.h
ipc/IpcRecords.h
ipc/IpcStringSet.h
ipc/IpcTransport.h
transport/PeerInfo.h
transport/ServerInitData.h
wire/WireFormat.h"
installed=$(cd "$prefix/include/zelvoIpc" && find . -type f | sed 's#^\./##' | LC_ALL=C sort)
[ "$installed" = "$expected" ] ||
  fail "installed headers differ (< expected, > installed): $(diff <(echo "$expected") <(echo "$installed") | grep '^[<>]' | tr '\n' ' ')"
if grep -rqE 'gpIpcSvr|class CLinuxIpcServer *\{' "$prefix/include"; then
  fail "the transport's class or the shim's server slot is in the installed headers"
fi

# A client program needs the client header and the wire format alone: no host/ directory.
mkdir -p "$tmp/client-include"
cp -r "$prefix/include/zelvoIpc/client" "$prefix/include/zelvoIpc/wire" "$tmp/client-include/"
cat >"$tmp/client-only.cpp" <<'EOF'
#include "client/ZelvoIpcClient.h"
int main() {
    zelvo::CIpcClient client;
    const zelvo::Result r = client.Connect("/nonexistent/zelvo.sock", "pkg", 100);
    return !r.ok && !r.error.empty() && !zelvo::EncodeDataEx("T", "p", {}).empty() ? 0 : 1;
}
EOF
${CXX:-c++} -std=c++17 -o "$tmp/client-only" "$tmp/client-only.cpp" -I"$tmp/client-include" \
  -L"$libdir" -lzelvoIpcClient -pthread -Wl,-rpath,"$libdir" ||
  fail "a client program needs more than client/ and wire/"
"$tmp/client-only" || fail "the client-only program did not run"

# A host program on the host runtime alone (libzelvoHost and its headers): the key/value
# block of extended packets, a log line, a string conversion.
cat >"$tmp/host-only.cpp" <<'EOF'
#include <string>

#include "host/OvxLog.h"
#include "host/OvxString.h"
#include "host/SimpleSerialization.h"
int main() {
    CSimpleSerialization writer;
    writer.AddString("type", "T_HOST");
    writer.AddInteger("prio", 2, 4);
    const std::string block = writer.Serialization();
    CSimpleSerialization reader;
    std::string type;
    int prio = 0;
    if (!reader.Deserialization(block.data(), block.size()) || !reader.GetString("type", type) ||
        !reader.GetMemberForInteger("prio", 4, &prio) || type != "T_HOST" || prio != 2) {
        return 1;
    }
    ovx::CLogMessage::WriteLogMessage("host-only program", ovx::OvxLogLevel(4));
    return ovx::CStringUtil::IntToString(-7) == "-7" ? 0 : 1;
}
EOF
${CXX:-c++} -std=c++17 -o "$tmp/host-only" "$tmp/host-only.cpp" -I"$prefix/include/zelvoIpc" \
  -L"$libdir" -lzelvoHost -pthread -Wl,-rpath,"$libdir" || fail "a host program on libzelvoHost alone"
"$tmp/host-only" 2>/dev/null || fail "the host-only program did not run"

rapidjson_cflags=$(pkg-config --cflags RapidJSON 2>/dev/null || true)
for header in $(cd "$prefix/include/zelvoIpc" && find . -name '*.h' | sed 's#^\./##' | sort); do
  echo "#include \"$header\"" >"$tmp/header.cpp"
  ${CXX:-c++} -std=c++17 -fsyntax-only -I"$prefix/include/zelvoIpc" $rapidjson_cflags \
    "$tmp/header.cpp" 2>"$tmp/header.log" || {
    cat "$tmp/header.log" >&2
    fail "installed header $header does not compile on its own"
  }
done
echo "package test passed"
