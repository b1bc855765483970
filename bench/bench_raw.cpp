// Raw socket baselines: what the kernel's Unix-domain stream sockets give without the hub.
// Messages carry a 4-byte length prefix; readers are separate processes.
#include "bench/bench_raw.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "bench/bench_util.h"

namespace bench {
namespace {

// Upper limit for one coalesced write. It is divided by the framed size, prefix included: a
// 1024-byte body makes a 1028-byte message, so 63 of them (64764 bytes) share a write.
constexpr size_t kCoalesceBytes = 64 * 1024;

// Counts length-prefixed messages in a byte stream.
struct PrefixCounter {
    uint32_t need = 0;  // body bytes still to skip
    // Holds the prefix bytes gathered so far, because a read from a stream may end in the middle
    // of a prefix.
    unsigned char hdr[4];
    int hdrHave = 0;
    uint64_t count = 0;

    // Feed keeps its place between calls, so a stream may be cut anywhere. A 9-byte frame (prefix
    // 5) arriving as 2 and then 7 bytes leaves hdrHave at 2 after the first call; the second
    // completes the prefix, sets need to 5, skips the body and raises count to 1. Body bytes are
    // skipped without being copied, which keeps the reader's own cost low.
    void Feed(const char* p, size_t n) {
        while (n > 0) {
            if (need > 0) {
                const size_t take = std::min<size_t>(need, n);
                need -= static_cast<uint32_t>(take);
                p += take;
                n -= take;
                // A message counts once its last body byte has passed, so a frame cut short by the
                // end of the stream is left out.
                if (need == 0) ++count;
                continue;
            }
            hdr[hdrHave++] = static_cast<unsigned char>(*p++);
            --n;
            if (hdrHave == 4) {
                hdrHave = 0;
                // need is 0 whenever a prefix byte is taken, so this never overwrites a body in
                // progress. The length is in the machine's own byte order, as Message writes it.
                std::memcpy(&need, hdr, 4);
                // An empty body never enters the branch above, so it has to be counted here.
                if (need == 0) ++count;
            }
        }
    }
};

// Calls onFrame(body, length) for each whole length-prefixed frame at the front of buf,
// until it answers false, and erases the frames it was given.
template <typename F>
void TakeFrames(std::string& buf, F onFrame) {
    size_t pos = 0;
    for (;;) {
        uint32_t len = 0;
        // pos never passes the end of buf, since it moves only over frames found whole; the
        // unsigned subtraction therefore cannot wrap.
        if (buf.size() - pos < 4) break;
        std::memcpy(&len, buf.data() + pos, 4);
        // Comparing what remains with len, instead of adding len to pos, keeps a huge length from
        // overflowing. An incomplete frame stays in buf for the next call.
        if (buf.size() - pos - 4 < len) break;
        // The body pointer leads into buf itself, so onFrame must not change buf or keep the
        // pointer.
        const bool more = onFrame(buf.data() + pos + 4, len);
        // The position moves on before the answer is looked at: a frame for which onFrame returns
        // false is still erased.
        pos += 4 + static_cast<size_t>(len);
        if (!more) break;
    }
    // One erase after the loop moves the leftover bytes once, however many frames were taken.
    buf.erase(0, pos);
}

// The send time a message's body begins with (0 in a body too short to hold one).
int64_t SentAt(const char* body, uint32_t len) {
    int64_t sent = 0;
    // The body has no guaranteed alignment inside the buffer, so the stamp is copied out and not
    // read through a cast pointer.
    if (len >= 8) std::memcpy(&sent, body, 8);
    return sent;
}

std::string Message(size_t size) {
    std::string m(4 + size, 'm');
    // The prefix counts the body alone: Message(1024) returns 1028 bytes with 1024 in the prefix.
    // Callers that stamp a message therefore write at offset 4.
    const uint32_t len = static_cast<uint32_t>(size);
    std::memcpy(&m[0], &len, 4);
    return m;
}

// Writes count messages to fd, one write each or coalesced into writes of up to 64 KiB.
void WriteStream(int fd, const std::string& msg, uint64_t count, bool coalesce) {
    // Coalescing pays only if at least two messages fit. A framed size of 32768 still gives two
    // per write; one byte more falls back to single writes.
    if (!coalesce || msg.size() * 2 > kCoalesceBytes) {
        for (uint64_t i = 0; i < count; ++i) WriteAll(fd, msg.data(), msg.size());
        return;
    }
    const size_t perWrite = kCoalesceBytes / msg.size();
    std::string buf;
    for (size_t i = 0; i < perWrite; ++i) buf += msg;
    uint64_t left = count;
    while (left > 0) {
        // The last write may be shorter: 100 messages at 63 per write go out as 63 and then 37.
        // buf holds whole messages, so cutting at a multiple of the message size keeps the framing
        // intact.
        const uint64_t n = std::min<uint64_t>(left, perWrite);
        WriteAll(fd, buf.data(), n * msg.size());
        left -= n;
    }
}

// Reader processes of role (with args), each given perProcess sockets whose other ends
// this process keeps in mine. False when a socketpair could not be made: nothing is then
// left open or running.
bool SpawnReaders(const char* role, const std::vector<std::string>& args, int perProcess,
                  int processes, std::vector<int>& mine, std::vector<Child>& children) {
    for (int p = 0; p < processes; ++p) {
        std::vector<int> theirs;
        bool made = true;
        for (int i = 0; i < perProcess && made; ++i) {
            int sv[2];
            made = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0;
            if (!made) break;
            // Sockets are added process by process, so each child's group of perProcess
            // descriptors is contiguous in mine.
            mine.push_back(sv[0]);
            theirs.push_back(sv[1]);
        }
        if (made) children.push_back(SpawnChild(role, args, theirs));
        // Once the child has its copies, this process must drop its own; otherwise a child's exit
        // would not show up as end of stream on the matching descriptor in mine.
        for (int fd : theirs) close(fd);
        if (!made) {
            // The children read until their sockets close.
            for (int fd : mine) close(fd);
            // Both vectors are emptied so that the caller finds no descriptor to close twice and
            // no child to wait for again.
            mine.clear();
            for (Child& c : children) WaitChild(c);
            children.clear();
            return false;
        }
    }
    return true;
}

// One sample per call of step(fd, child, sample) (false: stop), taken against a child of
// `role` that holds the other end of a socketpair. Empty when the child could not start.
template <typename Step>
std::vector<double> SamplesAgainst(const char* role, int iterations, Step step) {
    std::vector<double> samples;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return samples;
    std::vector<Child> child = {SpawnChild(role, {}, {sv[1]})};
    // With this copy closed, the child's exit ends a pending read on sv[0] instead of leaving it
    // blocked.
    close(sv[1]);
    if (WaitReady(child)) {
        double sample = 0;
        // A step that returns false ends the run without adding its value; the samples taken
        // before it are still returned.
        for (int i = 0; i < iterations && step(sv[0], child[0], sample); ++i) {
            samples.push_back(sample);
        }
    }
    // Closing comes before waiting: the child roles used here loop until their socket reaches end
    // of stream, so the reverse order would wait forever.
    close(sv[0]);
    WaitChild(child[0]);
    return samples;
}

}  // namespace

double RawStreamRate(size_t size, bool coalesce, uint64_t count) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    std::vector<Child> readers = {SpawnChild("rawread", {std::to_string(count)}, {sv[1]})};
    close(sv[1]);
    if (!WaitReady(readers)) {
        close(sv[0]);
        WaitChild(readers[0]);
        return 0;
    }
    const std::string msg = Message(size);
    // The clock starts after the reader is ready and stops when its total arrives, so process
    // start-up is left out while draining the socket buffer is included.
    const int64_t t0 = NowNs();
    WriteStream(sv[0], msg, count, coalesce);
    // Stays 0 if the child's report cannot be read, which then fails the comparison with a nonzero
    // count.
    uint64_t got = 0;
    ReadValue(readers[0].ctl, got);
    const int64_t t1 = NowNs();
    close(sv[0]);
    WaitChild(readers[0]);
    if (got != count) return 0;
    // Nanoseconds to a per-second rate: 1000000 messages in 500000000 ns give 2000000.
    return static_cast<double>(count) * 1e9 / static_cast<double>(t1 - t0);
}

double RawFanoutRate(size_t size, int readers, int processes, uint64_t countPerReader) {
    std::vector<int> mine;
    std::vector<Child> children;
    // Integer division: 10 readers in 4 processes make 2 sockets each, 8 in total. processes must
    // not be 0. The rate below uses mine.size(), the number of sockets really made.
    const int perProcess = readers / processes;
    if (!SpawnReaders("rawread", {std::to_string(countPerReader)}, perProcess, processes, mine,
                      children)) {
        return 0;
    }
    double rate = 0;
    if (WaitReady(children)) {
        const std::string msg = Message(size);
        // A message larger than the limit would give 0 per write and the loop below would never
        // advance, hence the minimum of 1.
        const size_t perWrite = std::max<size_t>(1, kCoalesceBytes / msg.size());
        std::string buf;
        for (size_t i = 0; i < perWrite; ++i) buf += msg;
        const int64_t t0 = NowNs();
        // Every message goes to every reader; each reader's copies are coalesced.
        uint64_t left = countPerReader;
        while (left > 0) {
            const uint64_t n = std::min<uint64_t>(left, perWrite);
            // The readers take turns, one batch each. A write blocks while that reader's socket
            // buffer is full, so a slow reader holds back the others too.
            for (int fd : mine) WriteAll(fd, buf.data(), n * msg.size());
            left -= n;
        }
        bool ok = true;
        for (Child& c : children) {
            uint64_t got = 0;
            // A child reports one sum over its sockets, so the expected value is countPerReader
            // times perProcess. One wrong or absent report voids the whole rate.
            if (!ReadValue(c.ctl, got) || got != countPerReader * perProcess) ok = false;
        }
        const int64_t t1 = NowNs();
        if (ok) {
            rate = static_cast<double>(countPerReader) * static_cast<double>(mine.size()) * 1e9 /
                   static_cast<double>(t1 - t0);
        }
    }
    for (int fd : mine) close(fd);
    for (Child& c : children) WaitChild(c);
    return rate;
}

std::vector<double> RawPacedFanout(size_t size, int readers, int processes, int rounds,
                                   int perRound, int64_t periodNs) {
    std::vector<double> samples;
    std::vector<int> mine;
    std::vector<Child> children;
    // The child's argument is the message count per connection: 50 rounds of 4 messages make 200
    // for each socket.
    if (!SpawnReaders("rawstamp", {std::to_string(rounds * perRound)}, readers / processes,
                      processes, mine, children)) {
        return samples;
    }
    bool ok = WaitReady(children);
    if (ok) {
        // Nine bytes is the least that holds the 8-byte stamp and the mark byte after it.
        std::string msg = Message(std::max<size_t>(size, 9));
        const int64_t t0 = NowNs();
        for (int r = 0; r < rounds && ok; ++r) {
            // Each round's time is reckoned from t0, not from the previous round, so delays do not
            // add up: with a 10 ms period, round 3 is due at t0 + 30 ms even if round 2 ran late.
            SleepNs(t0 + r * periodNs - NowNs());
            // Every message of the round carries the round's start: the time a queued
            // message is taken, so a sample is the delivery's part of its latency.
            const int64_t start = NowNs();
            std::memcpy(&msg[4], &start, 8);
            for (int m = 0; m < perRound && ok; ++m) {
                // Offset 12 is the 4-byte prefix plus the 8-byte stamp, which the reader sees as
                // body[8]. Zero marks the round's first message, so each connection yields one
                // sample per round.
                msg[12] = static_cast<char>(m == 0 ? 0 : 1);
                // WriteAll stands before ok in the expression, so the remaining sockets are still
                // written to after one has failed.
                for (int fd : mine) ok = WriteAll(fd, msg.data(), msg.size()) && ok;
            }
        }
        for (Child& c : children) ok = ReadSamples(c.ctl, samples) && ok;
    }
    for (int fd : mine) close(fd);
    for (Child& c : children) WaitChild(c);
    // The result is all or nothing: samples from some children alone would give a distribution
    // that misses part of the connections.
    if (!ok) samples.clear();
    return samples;
}

std::vector<double> RawRoundTrips(size_t size, int iterations) {
    const std::string msg = Message(size);
    std::string reply(msg.size(), '\0');
    // The time runs from before the write until the whole reply is back. One message is in flight
    // at a time, so no queueing enters the figure.
    return SamplesAgainst("echo", iterations, [&](int fd, Child&, double& rtt) {
        const int64_t t0 = NowNs();
        if (!WriteAll(fd, msg.data(), msg.size())) return false;
        if (!ReadAll(fd, reply.data(), reply.size())) return false;
        rtt = static_cast<double>(NowNs() - t0);
        return true;
    });
}

namespace {

// A thread of this process waiting in epoll_wait on a socket, for input and hang-up only, as
// a hub's I/O thread waits on each of its connections. The socket's wait queue then holds
// the set's entry, which the kernel visits whenever the peer's reads free the bytes sent.
class CWatcher {
  public:
    CWatcher() : m_nEp(epoll_create1(EPOLL_CLOEXEC)), m_nStop(eventfd(0, EFD_CLOEXEC)) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = m_nStop;
        // The stop descriptor joins the set before the thread starts, so the thread can be ended
        // even when Watch is never called.
        if (m_nEp >= 0 && m_nStop >= 0) epoll_ctl(m_nEp, EPOLL_CTL_ADD, m_nStop, &ev);
        m_thread = std::thread([this] {
            epoll_event got[4];
            for (;;) {
                const int n = epoll_wait(m_nEp, got, 4, -1);
                // An interrupted wait is repeated. Any other error, such as an invalid epoll
                // descriptor after a failed creation, ends the thread.
                if (n < 0 && errno != EINTR) return;
                for (int i = 0; i < n; ++i) {
                    if (got[i].data.fd == m_nStop) return;
                }
            }
        });
    }
    ~CWatcher() {
        const uint64_t one = 1;
        // If the stop signal cannot be written, the thread might never return, so it is detached
        // instead of joined.
        if (write(m_nStop, &one, sizeof(one)) != sizeof(one)) m_thread.detach();
        // The join precedes the closes, so a thread that was signalled has left epoll_wait before
        // its descriptors go away.
        if (m_thread.joinable()) m_thread.join();
        close(m_nStop);
        close(m_nEp);
    }
    CWatcher(const CWatcher&) = delete;
    CWatcher& operator=(const CWatcher&) = delete;

    // May be called while the thread is inside epoll_wait; epoll takes additions to a set that is
    // being waited on. Nothing removes fd explicitly: the kernel drops it when its last descriptor
    // is closed, which SamplesAgainst does before it waits for the child.
    void Watch(int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        epoll_ctl(m_nEp, EPOLL_CTL_ADD, fd, &ev);
    }

  private:
    const int m_nEp;
    const int m_nStop;
    std::thread m_thread;
};

}  // namespace

std::vector<double> RawOneWays(size_t size, int iterations, bool watched) {
    std::string msg = Message(std::max<size_t>(size, 8));
    std::unique_ptr<CWatcher> watcher;
    if (watched) watcher = std::make_unique<CWatcher>();
    bool first = true;
    return SamplesAgainst("oneway", iterations, [&](int fd, Child& reader, double& lat) {
        // The socket is made inside SamplesAgainst, so the first step is the earliest point at
        // which it can be watched. Later steps must not add it again.
        if (first && watcher) watcher->Watch(fd);
        first = false;
        const int64_t sent = NowNs();
        std::memcpy(&msg[4], &sent, 8);
        if (!WriteAll(fd, msg.data(), msg.size())) return false;
        int64_t oneWay = 0;
        // The latency comes back on the control socket, not on fd, so no reply bytes become
        // readable there and wake the watcher. Waiting for it also keeps the next message from
        // being sent before this one was received.
        if (!ReadValue(reader.ctl, oneWay)) return false;
        lat = static_cast<double>(oneWay);
        return true;
    });
}

std::vector<double> RawRoundTripForwardLegs(size_t size, int iterations) {
    std::string msg = Message(std::max<size_t>(size, 8));
    std::string reply(msg.size(), '\0');
    return SamplesAgainst("stampecho", iterations, [&](int fd, Child&, double& leg) {
        const int64_t sent = NowNs();
        std::memcpy(&msg[4], &sent, 8);
        if (!WriteAll(fd, msg.data(), msg.size())) return false;
        if (!ReadAll(fd, reply.data(), reply.size())) return false;
        int64_t oneWay = 0;
        // The child has replaced the send stamp with the measured one-way time, so the first 8
        // body bytes of the reply are a duration. The return leg is not part of the sample.
        std::memcpy(&oneWay, &reply[4], 8);
        leg = static_cast<double>(oneWay);
        return true;
    });
}

double RawConnectStormSeconds(const std::string& dir, int connections, int processes) {
    const std::string path = dir + "/raw-storm.sock";
    // bind fails if the path already exists, so a socket file left by an earlier run is removed
    // first.
    unlink(path.c_str());
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(lfd, SOMAXCONN) != 0) {
        if (lfd >= 0) close(lfd);
        return 0;
    }
    std::vector<Child> children;
    const int per = connections / processes;
    for (int p = 0; p < processes; ++p) {
        children.push_back(SpawnChild("rawconnect", {path, std::to_string(per)}));
    }
    double seconds = 0;
    if (WaitReady(children)) {
        std::vector<int> accepted;
        accepted.reserve(connections);
        const int64_t t0 = NowNs();
        // The children are already started and waiting for this byte, so the measured time covers
        // connecting and accepting, not process creation.
        Go(children);
        // The target is per * processes, not connections, because the division may leave a
        // remainder: 1000 connections in 3 processes come to 999.
        while (static_cast<int>(accepted.size()) < per * processes) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                break;
            }
            accepted.push_back(fd);
        }
        bool ok = static_cast<int>(accepted.size()) == per * processes;
        for (Child& c : children) {
            char d = 0;
            // 'D' says that the child's connects have all succeeded; accepting the expected number
            // is not taken as proof of that alone.
            if (!ReadAll(c.ctl, &d, 1) || d != 'D') ok = false;
        }
        const int64_t t1 = NowNs();
        if (ok) seconds = static_cast<double>(t1 - t0) / 1e9;
        for (int fd : accepted) close(fd);
    }
    for (Child& c : children) {
        // The children keep their connections open until this byte, so closing them does not fall
        // into the measured time.
        const char q = 'Q';
        WriteAll(c.ctl, &q, 1);
        WaitChild(c);
    }
    close(lfd);
    unlink(path.c_str());
    return seconds;
}

// --- child roles -------------------------------------------------------------------------

int ChildRawRead(const std::vector<std::string>& args, int firstFd, int nfds) {
    if (args.size() != 1) return 2;
    // The limit applies to each connection separately; the value sent back at the end is the sum
    // over them.
    const uint64_t expected = std::strtoull(args[0].c_str(), nullptr, 10);
    std::vector<PrefixCounter> counters(nfds);
    std::vector<pollfd> fds(nfds);
    for (int i = 0; i < nfds; ++i) fds[i] = pollfd{firstFd + i, POLLIN, 0};
    const char ready = 'R';
    WriteAll(3, &ready, 1);
    std::vector<char> buf(256 * 1024);
    int open = nfds;
    uint64_t total = 0;
    while (open > 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        for (int i = 0; i < nfds; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            ssize_t n = read(fds[i].fd, buf.data(), buf.size());
            if (n <= 0) {
                // poll ignores negative descriptors, so -1 retires the entry without moving the
                // others; index i keeps matching counters[i].
                fds[i].fd = -1;
                --open;
                continue;
            }
            counters[i].Feed(buf.data(), static_cast<size_t>(n));
            if (counters[i].count >= expected) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const PrefixCounter& c : counters) total += c.count;
    // The total is sent even when a stream ended early, and the parent recognises the failure by
    // the number.
    WriteValue(3, total);
    return 0;
}

int ChildRawStamp(const std::vector<std::string>& args, int firstFd, int nfds) {
    if (args.size() != 1) return 2;
    const uint64_t expected = std::strtoull(args[0].c_str(), nullptr, 10);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return 1;
    for (int i = 0; i < nfds; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The index is stored instead of the descriptor, so it leads straight to held and count;
        // the descriptor is firstFd + i.
        ev.data.u32 = static_cast<uint32_t>(i);
        if (epoll_ctl(ep, EPOLL_CTL_ADD, firstFd + i, &ev) != 0) return 1;
    }
    const char ready = 'R';
    WriteAll(3, &ready, 1);
    // Each connection's bytes, of which only a frame cut by a read's end stays between reads.
    std::vector<std::string> held(nfds);
    std::vector<uint64_t> count(nfds, 0);
    std::vector<int64_t> lat;
    // Room for the most samples there can be is reserved up front, so the vector does not have to
    // grow while deliveries are being timed.
    lat.reserve(expected * static_cast<uint64_t>(nfds));
    std::vector<char> scratch(256 * 1024);
    std::vector<epoll_event> evs(256);
    int open = nfds;
    while (open > 0) {
        const int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;
        for (int k = 0; k < n; ++k) {
            const int i = static_cast<int>(evs[k].data.u32);
            const int fd = firstFd + i;
            const ssize_t r = read(fd, scratch.data(), scratch.size());
            // The clock is read once, right after the read and before parsing, so frames that
            // arrived in the same read share one receipt time and parsing does not add to it.
            const int64_t now = NowNs();
            if (r < 0 && errno == EINTR) continue;
            std::string& buf = held[i];
            if (r > 0) buf.append(scratch.data(), static_cast<size_t>(r));
            TakeFrames(buf, [&](const char* body, uint32_t len) {
                // Only a round's first message is a sample; the others are its traffic.
                if (len >= 9 && body[8] == 0) lat.push_back(now - SentAt(body, len));
                ++count[i];
                return true;
            });
            if (r <= 0 || count[i] >= expected) {
                // epoll is level-triggered here: a connection at end of stream would be reported
                // again on each wait unless it leaves the set.
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                --open;
            }
        }
    }
    close(ep);
    // The count goes first, since the number of samples varies and the receiver needs it to know
    // how many values follow.
    WriteValue(3, static_cast<uint64_t>(lat.size()));
    WriteAll(3, lat.data(), lat.size() * sizeof(int64_t));
    return 0;
}

int ChildEcho(int fd, bool stamp) {
    const char ready = 'R';
    WriteAll(3, &ready, 1);
    std::string body;
    for (;;) {
        uint32_t len = 0;
        if (!ReadAll(fd, &len, 4)) return 0;
        // The buffer has room for prefix and body together, so the reply can go out through one
        // WriteAll call.
        body.resize(4 + len);
        std::memcpy(&body[0], &len, 4);
        if (!ReadAll(fd, &body[4], len)) return 0;
        if (stamp && len >= 8) {
            // The message's first 8 bytes carry its send time; they go back as its one-way.
            const int64_t now = NowNs();
            int64_t sent = 0;
            std::memcpy(&sent, &body[4], 8);
            // Sender and receiver are different processes, so this difference holds only because
            // both stamps come from NowNs on the same machine.
            const int64_t oneWay = now - sent;
            std::memcpy(&body[4], &oneWay, 8);
        }
        if (!WriteAll(fd, body.data(), body.size())) return 0;
    }
}

int ChildOneWay(int fd) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) return 1;
    const char ready = 'R';
    WriteAll(3, &ready, 1);
    std::string buf;
    std::vector<char> scratch(64 * 1024);
    for (;;) {
        epoll_event got{};
        const int n = epoll_wait(ep, &got, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;
        const ssize_t r = read(fd, scratch.data(), scratch.size());
        const int64_t now = NowNs();
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;
        buf.append(scratch.data(), static_cast<size_t>(r));
        bool reported = true;
        TakeFrames(buf, [&](const char* body, uint32_t len) {
            // One value is written per frame, and the sender waits for it before its next message.
            // A failed write stops the parsing and then ends the process with 1.
            reported = WriteValue(3, now - SentAt(body, len));
            return reported;
        });
        if (!reported) return 1;
    }
}

int ChildRawConnect(const std::vector<std::string>& args) {
    if (args.size() != 2) return 2;
    const std::string& path = args[0];
    const int count = std::atoi(args[1].c_str());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    std::vector<int> fds;
    const char ready = 'R';
    WriteAll(3, &ready, 1);
    char go = 0;
    // Waits for the common start, so that the processes begin connecting together.
    if (!ReadAll(3, &go, 1)) return 1;
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            // A full backlog refuses with EAGAIN; the storm then waits for the acceptor.
            if (errno != EAGAIN && errno != EINTR) return 1;
            // Each retry uses a fresh socket and follows a pause of 100000 ns (0.1 ms), which
            // gives the acceptor time to empty the backlog.
            close(fd);
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            SleepNs(100000);
        }
        fds.push_back(fd);
    }
    const char done = 'D';
    WriteAll(3, &done, 1);
    char q = 0;
    // Holds the connections open until the parent has taken its time; the end of the control
    // socket releases the child as well.
    ReadAll(3, &q, 1);
    for (int fd : fds) close(fd);
    return 0;
}

}  // namespace bench
