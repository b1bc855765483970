/*
 * Measures how many 1 KiB packets a second one reader process receives, with the C++ client and
 * with two modes of the Python client. ClientReaderRates hands ReaderRate a callable that spawns a
 * reader, and takes the median over the rounds that gave a rate. The C++ reader connects, sends a
 * ready byte on descriptor 3, waits for the go byte, counts packets up to an end marker and writes
 * the count back.
 */
#include "bench/bench_readers.h"

#include <unistd.h>

#include <cstdint>

#include "bench/bench_hub.h"
#include "bench/bench_util.h"
#include "client/ZelvoIpcClient.h"

#ifndef ZELVO_SOURCE_DIR
#error "ZELVO_SOURCE_DIR names the source tree (python/src, bench/python_reader.py)"
#endif

namespace bench {

int ChildIpcReader(const std::vector<std::string>& args) {
    if (args.size() < 2) return 2;
    zelvo::CIpcClient client;
    if (!client.Connect(args[0], args[1], 5000)) return 1;
    const char ready = 'R';
    WriteAll(3, &ready, 1);
    char go = 0;
    if (!ReadAll(3, &go, 1)) return 1;
    uint64_t count = 0;
    std::string packet;
    for (;;) {
        if (!client.Receive(packet, 30000)) return 1;
        // A packet starting with 'E' ends the run and is not counted, so payloads must begin with
        // another byte.
        if (!packet.empty() && packet[0] == 'E') break;
        ++count;
    }
    WriteValue(3, count);
    return 0;
}

namespace {

const char kPython[] = "/usr/bin/python3";

std::function<Child(const std::string&, const std::string&)> PythonReader(const char* mode) {
    // Captures the pointer, not the text, so mode must outlive the callable; the callers pass
    // string literals.
    return [mode](const std::string& socket, const std::string& name) {
        const std::string src = ZELVO_SOURCE_DIR;
        return SpawnProgram(
            {kPython, src + "/bench/python_reader.py", src + "/python/src", mode, socket, name});
    };
}

}  // namespace

ReaderRates ClientReaderRates(int rounds, uint64_t calls) {
    std::vector<double> cxx, pyAsync, pyBlocking;
    ReaderRates out;
    if (access(kPython, X_OK) != 0) out.error = std::string(kPython) + " is not installed";
    auto cxxReader = [](const std::string& socket, const std::string& name) {
        return SpawnChild("ipcreader", {socket, name});
    };
    for (int round = 0; round < rounds; ++round) {
        RateResult c = ReaderRate(cxxReader, 1024, calls);
        if (c.rate > 0) cxx.push_back(c.rate);
        // Without an interpreter the C++ rounds still run.
        if (!out.error.empty()) continue;
        RateResult a = ReaderRate(PythonReader("asyncio"), 1024, calls);
        if (a.rate > 0) pyAsync.push_back(a.rate);
        RateResult b = ReaderRate(PythonReader("blocking"), 1024, calls);
        if (b.rate > 0) pyBlocking.push_back(b.rate);
    }
    // Keeps the earlier, more exact error if there is one.
    if (out.error.empty() && (pyAsync.empty() || pyBlocking.empty())) {
        out.error = "a Python reader failed (bench/python_reader.py)";
    }
    out.cxx = cxx.empty() ? 0 : Median(cxx);
    out.pyAsync = pyAsync.empty() ? 0 : Median(pyAsync);
    out.pyBlocking = pyBlocking.empty() ? 0 : Median(pyBlocking);
    return out;
}

}  // namespace bench
