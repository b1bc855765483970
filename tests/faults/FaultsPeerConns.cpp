/*
 * Puts a hub under load from the client side through raw frame sockets, one mode per public
 * function. Sink, Stall and Partial open connections one after another through OpenWelcomed, while
 * Blast uses a single one and Many sends its HELLOs without waiting for replies. Setup runs on
 * blocking sockets, and the modes that then pump data switch to non-blocking ones driven by poll.
 * Progress and results leave as lines on standard output. Stall, Partial and Many end by parking
 * the process, which keeps their sockets open until a signal kills it.
 */
#include "tests/faults/FaultsPeerConns.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "client/ZelvoIpcClient.h"
#include "tests/faults/FaultsUtil.h"
#include "wire/WireFormat.h"

namespace faultspeer {

namespace {

using faults::Clock;

// Set by the SIGTERM handler and read by Sink's loop; the handler does nothing else, so it stays
// async-signal-safe.
volatile sig_atomic_t g_bTerm = 0;
void OnTerm(int) { g_bTerm = 1; }

void Say(const std::string& text) {
    std::printf("%s\n", text.c_str());
    // Standard output is fully buffered on a pipe, so without the flush a waiting parent would not
    // see "ready", and a killed process would lose the line.
    std::fflush(stdout);
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string SubscribeFrame(const std::string& type) {
    zelvo::RegRequest reg;
    reg.types = {type};
    return faults::Frame(wire::eKindReg, zelvo::EncodeRegJson(reg));
}

// CONNS welcomed connections NAME-cI, each sent extra after its WELCOME; an empty vector
// (and a message on stderr) when one fails.
std::vector<int> OpenWelcomed(const std::string& socketPath, const std::string& name, int conns,
                              const std::string& extra, int rcvBuf = 0) {
    // Sockets stay blocking here because SendAll treats EAGAIN as failure. With conns of 0 the
    // result is empty too, which callers take as an error.
    std::vector<int> fds;
    for (int i = 0; i < conns; ++i) {
        const int fd = faults::RawHello(socketPath, name + "-c" + std::to_string(i));
        if (fd < 0 || (!extra.empty() && !faults::SendAll(fd, extra))) {
            std::fprintf(stderr, "%s: connection %d failed\n", name.c_str(), i);
            for (int f : fds) close(f);
            if (fd >= 0) close(fd);
            return {};
        }
        if (rcvBuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
        fds.push_back(fd);
    }
    return fds;
}

[[noreturn]] void WaitForKill() {
    // pause returns after a handled signal, hence the loop.
    for (;;) pause();
}

}  // namespace

int Blast(const std::string& socketPath, const std::string& name, int seconds, long bytes) {
    const int fd = faults::RawHello(socketPath, name);
    if (fd < 0) return 1;
    const std::string head = "{\"type\":\"T_BIG\",\"p\":\"";
    // The payload is exactly bytes long: head takes 21 characters and the closing quote and brace
    // 2, so 100 gives 77 x's. bytes must be at least 23.
    const std::string text = head + std::string(bytes - head.size() - 2, 'x') + "\"}";
    const std::string frame = faults::Frame(wire::eKindData, text);
    SetNonBlocking(fd);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    long sent = 0;
    size_t done = 0;
    while (Clock::now() < end) {
        // A send may take only part of the frame; done remembers where to resume, so frames stay
        // contiguous on the stream. A frame cut off by the deadline is not counted.
        const ssize_t n = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            if (done == frame.size()) {
                ++sent;
                done = 0;
            }
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        pollfd pfd = {fd, POLLOUT, 0};
        // The 50 ms limit makes the loop look at the deadline again even when the socket never
        // becomes writable.
        poll(&pfd, 1, 50);
    }
    Say("RESULT sent=" + std::to_string(sent));
    close(fd);
    return 0;
}

int Sink(const std::string& socketPath, const std::string& name, int conns,
         const std::string& type) {
    // Installed before connecting, so a SIGTERM during setup is remembered and still leads to the
    // RESULT line.
    signal(SIGTERM, OnTerm);
    std::vector<int> fds = OpenWelcomed(socketPath, name, conns, SubscribeFrame(type));
    if (fds.empty()) return 1;
    for (int fd : fds) SetNonBlocking(fd);
    // Packets are counted from the frame headers; a packet's bytes are read and dropped.
    std::vector<std::string> head(conns);
    // Payload bytes still to come on each connection; 0 means its next header is being collected
    // in head.
    std::vector<size_t> left(conns, 0);
    std::vector<long> packets(conns, 0);
    std::vector<bool> open(conns, true);
    long bytes = 0, closed = 0, reported = 0;
    std::vector<pollfd> pfds(conns);
    Say("ready");
    std::vector<char> buf(1 << 20);
    while (!g_bTerm) {
        // poll ignores negative descriptors and clears their revents, so closed connections drop
        // out while the indexes stay aligned.
        for (int i = 0; i < conns; ++i) pfds[i] = {open[i] ? fds[i] : -1, POLLIN, 0};
        if (poll(pfds.data(), pfds.size(), 100) <= 0) continue;
        for (int i = 0; i < conns; ++i) {
            if (pfds[i].revents == 0) continue;
            // Never asks for bytes past the current header or payload, so the two cannot mix. A
            // 3,000,000-byte payload needs at least three reads, as buf holds 1,048,576. The size
            // is never 0, so a recv result of 0 really means closed.
            const size_t want =
                left[i] > 0 ? std::min(left[i], buf.size()) : wire::kHeaderSize - head[i].size();
            const ssize_t n = recv(fds[i], buf.data(), want, 0);
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    open[i] = false;
                    ++closed;
                }
                continue;
            }
            if (left[i] > 0) {
                left[i] -= static_cast<size_t>(n);
                bytes += n;
            } else {
                head[i].append(buf.data(), static_cast<size_t>(n));
                if (head[i].size() == wire::kHeaderSize) {
                    left[i] = wire::GetU32LE(head[i].data());
                    head[i].clear();
                    // Counted once the header is complete, before the payload has been read.
                    ++packets[i];
                }
            }
        }
        // Counts of 3, 5 and 4 give "all 3", even if "all 1" was the last line printed. A closed
        // connection keeps its count and so holds the minimum down.
        const long least = *std::min_element(packets.begin(), packets.end());
        if (least > reported) {
            reported = least;
            Say("all " + std::to_string(least));
        }
    }
    long total = 0;
    for (long p : packets) total += p;
    Say("RESULT packets=" + std::to_string(total) + " bytes=" + std::to_string(bytes) +
        " closed=" + std::to_string(closed));
    return 0;
}

int Stall(const std::string& socketPath, const std::string& name, int conns,
          const std::string& type) {
    std::vector<int> fds = OpenWelcomed(socketPath, name, conns, SubscribeFrame(type), 4096);
    if (fds.empty()) return 1;
    Say("ready");
    WaitForKill();
}

int Partial(const std::string& socketPath, const std::string& name, int conns, long length) {
    std::vector<int> fds = OpenWelcomed(socketPath, name, conns, "");
    if (fds.empty()) return 1;
    Say("ready");
    // With length 10 this is 8 header bytes and 9 of payload, so the frame stays one byte short.
    // length must be at least 1.
    const std::string bytes = faults::FrameHeader(static_cast<uint32_t>(length), wire::eKindData) +
                              std::string(static_cast<size_t>(length - 1), 'p');
    std::vector<size_t> done(conns, 0);
    // One connection that is no longer being read must not block writes to the others.
    for (int fd : fds) SetNonBlocking(fd);
    const auto end = Clock::now() + std::chrono::seconds(20);
    std::vector<pollfd> pfds(conns);
    int finished = 0;
    while (finished < conns && Clock::now() < end) {
        for (int i = 0; i < conns; ++i) {
            pfds[i] = {done[i] < bytes.size() ? fds[i] : -1, POLLOUT, 0};
        }
        if (poll(pfds.data(), pfds.size(), 100) <= 0) continue;
        for (int i = 0; i < conns; ++i) {
            if (pfds[i].revents == 0) continue;
            const ssize_t n =
                send(fds[i], bytes.data() + done[i], bytes.size() - done[i], MSG_NOSIGNAL);
            if (n > 0) done[i] += static_cast<size_t>(n);
            // A hard send error also finishes a connection. Either way done reaches the full size,
            // which takes it out of the poll set and keeps it from being counted twice.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || done[i] == bytes.size()) {
                if (n < 0) done[i] = bytes.size();  // closed by the hub: nothing more to write
                ++finished;
            }
        }
    }
    long written = 0;
    for (size_t d : done) written += static_cast<long>(d);
    if (finished == conns) {
        Say("written");
    } else {
        Say("RESULT written=" + std::to_string(written) + " of " +
            std::to_string(static_cast<long>(bytes.size()) * conns));
    }
    WaitForKill();
}

int Many(const std::string& socketPath, const std::string& name, int n, int waitMs) {
    Say("opening");
    const std::string hello = faults::Frame(wire::eKindHello, name);
    std::vector<int> fds;
    int connectFailed = 0;
    for (int i = 0; i < n; ++i) {
        const int fd = faults::RawConnect(socketPath);
        if (fd < 0 || !faults::SendAll(fd, hello)) {
            // A failed connection is counted and skipped, so opened plus connect_failed equals n.
            ++connectFailed;
            if (fd >= 0) close(fd);
            continue;
        }
        SetNonBlocking(fd);
        fds.push_back(fd);
    }
    // 0: waiting, 1: welcomed, 2: closed by the hub.
    std::vector<int> state(fds.size(), 0);
    size_t pending = fds.size();
    const auto end = Clock::now() + std::chrono::milliseconds(waitMs);
    std::vector<pollfd> pfds(fds.size());
    char buf[256];
    while (pending > 0 && Clock::now() < end) {
        for (size_t i = 0; i < fds.size(); ++i) pfds[i] = {state[i] == 0 ? fds[i] : -1, POLLIN, 0};
        if (poll(pfds.data(), pfds.size(), 100) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (pfds[i].revents == 0) continue;
            const ssize_t got = recv(fds[i], buf, sizeof buf, 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // The kind byte follows the four length bytes, so at least 5 bytes are needed. The
            // first read settles the state, and later events on that connection are not looked at.
            state[i] = (got >= 5 && static_cast<uint8_t>(buf[4]) == wire::eKindWelcome) ? 1 : 2;
            --pending;
        }
    }
    // With 8 opened, 5 welcomed and 2 closed, pending is 1: the three figures add up to opened.
    const long welcomed = std::count(state.begin(), state.end(), 1);
    const long closed = std::count(state.begin(), state.end(), 2);
    Say("RESULT opened=" + std::to_string(fds.size()) + " welcomed=" + std::to_string(welcomed) +
        " closed=" + std::to_string(closed) + " connect_failed=" + std::to_string(connectFailed) +
        " pending=" + std::to_string(pending));
    WaitForKill();
}

}  // namespace faultspeer
