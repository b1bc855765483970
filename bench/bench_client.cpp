// Client processes of the hub's figures: raw sockets speaking the hub's framing (8-byte
// header: u32 little-endian payload length, u8 kind, 3 zero bytes).
//
// `hubclient <socket> <connections> <name> <named-by-index 0|1> <reg-type or -> <mode>
//            [mode args]`
// Every connection sends HELLO with its name (name, or name + index when named by index),
// waits for WELCOME and, given a type, registers it on its white list. The child then
// writes 'R' on its control socket and waits for 'G'. Modes:
//   count            reads PACKET frames until a frame whose payload begins with 'E' on
//                    every connection; reports the frames before it (u64).
//   lat              one connection: for every frame, reports receipt time minus the
//                    timestamp in payload bytes 1..8 (i64 ns), until an 'E' frame.
//   qlat <n>         reads JSON-envelope packets carrying "ts:<ns>;" until n per
//                    connection or an "END" packet; reports u64 count, then the latencies.
//   push <n> <size>  each connection sends n DATA frames of a JSON packet of size bytes,
//                    one write each; reports 'D', then waits for 'Q' and closes.
//   idle             nothing after the go; waits for 'Q'.
//   stuck            like idle, but the socket's receive buffer is small and never read.
//   storm            connects only after the go (hello and welcome as above), then reports
//                    'D' and waits for 'Q'.
// A frame's receipt time is when the read that completed it returned, where the raw
// one-way reader (bench_raw.cpp) takes its own.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_hub.h"
#include "bench/bench_util.h"

namespace bench {
namespace {

constexpr uint8_t kHello = 0x01, kData = 0x02, kReg = 0x04, kWelcome = 0x81, kPacket = 0x82;

std::string Frame(uint8_t kind, const std::string& payload) {
    std::string f(8 + payload.size(), '\0');
    const uint32_t len = static_cast<uint32_t>(payload.size());
    std::memcpy(&f[0], &len, 4);  // little-endian host
    f[4] = static_cast<char>(kind);
    std::memcpy(&f[8], payload.data(), payload.size());
    return f;
}

// Reads one whole frame (blocking).
bool ReadFrame(int fd, uint8_t& kind, std::string& payload) {
    unsigned char hdr[8];
    if (!ReadAll(fd, hdr, 8)) return false;
    uint32_t len = 0;
    std::memcpy(&len, hdr, 4);
    kind = hdr[4];
    payload.resize(len);
    return len == 0 || ReadAll(fd, payload.data(), len);
}

int Connect(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    for (int attempt = 0; attempt < 2000; ++attempt) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
        const int err = errno;
        close(fd);
        if (err != EAGAIN && err != EINTR) return -1;
        SleepNs(1000000);  // backlog full during a storm
    }
    return -1;
}

// Connects all, then says hello on all, then reads every welcome (so a storm overlaps).
bool Open(const std::string& path, int count, const std::string& name, bool byIndex,
          const std::string& regType, bool smallRcvBuf, std::vector<int>& fds) {
    for (int i = 0; i < count; ++i) {
        int fd = Connect(path);
        if (fd < 0) return false;
        if (smallRcvBuf) {
            int size = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        }
        fds.push_back(fd);
        const std::string hello = Frame(kHello, byIndex ? name + std::to_string(i) : name);
        if (!WriteAll(fd, hello.data(), hello.size())) return false;
    }
    for (int fd : fds) {
        uint8_t kind = 0;
        std::string payload;
        if (!ReadFrame(fd, kind, payload) || kind != kWelcome) return false;
        if (regType != "-") {
            const std::string reg =
                Frame(kReg, "{\"type_list\":[\"" + regType +
                                "\"],\"client_list\":[],\"is_reg\":1,\"is_black\":0}");
            if (!WriteAll(fd, reg.data(), reg.size())) return false;
        }
    }
    return true;
}

// Frames of many connections, read through epoll.
struct Reader {
    struct Conn {
        int fd;
        std::string buf;
        bool done = false;
        uint64_t count = 0;
        int64_t readAt = 0;  // when the read that completed the frame in hand returned
    };
    std::vector<Conn> conns;
    int ep = -1;
    std::vector<char> scratch = std::vector<char>(256 * 1024);

    explicit Reader(const std::vector<int>& fds) {
        ep = epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < fds.size(); ++i) {
            conns.push_back(Conn{fds[i], {}, false, 0});
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
        }
    }
    ~Reader() { close(ep); }

    // Ends c: it reads no more.
    void Finish(Conn& c, size_t& open) {
        c.done = true;
        --open;
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    }

    // The frames of n bytes just read on c. Whole frames are taken where the read put them,
    // as the raw readers take theirs; only a frame cut by the read's end is kept in c.buf,
    // until the reads that complete it.
    template <typename F>
    void Feed(Conn& c, const char* p, size_t n, F& onFrame, size_t& open) {
        auto deliver = [&](const char* frame, uint32_t len) {
            if (static_cast<uint8_t>(frame[4]) == kPacket && !onFrame(c, frame + 8, len))
                Finish(c, open);
        };
        if (!c.buf.empty()) {
            // The cut frame first: its header, then the rest of its body.
            auto take = [&](size_t upTo) {
                const size_t k = std::min(upTo - c.buf.size(), n);
                c.buf.append(p, k);
                p += k;
                n -= k;
                return c.buf.size() == upTo;
            };
            if (c.buf.size() < 8 && !take(8)) return;
            uint32_t len = 0;
            std::memcpy(&len, c.buf.data(), 4);
            if (!take(8 + static_cast<size_t>(len))) return;
            deliver(c.buf.data(), len);
            c.buf.clear();
        }
        while (!c.done && n >= 8) {
            uint32_t len = 0;
            std::memcpy(&len, p, 4);
            if (n - 8 < len) break;
            deliver(p, len);
            p += 8 + static_cast<size_t>(len);
            n -= 8 + static_cast<size_t>(len);
        }
        if (!c.done && n > 0) c.buf.assign(p, n);
    }

    // Calls onFrame(conn, payload) for every PACKET frame; onFrame returns false to end
    // that connection. Returns when every connection is done (or broken).
    template <typename F>
    void Run(F onFrame) {
        size_t open = conns.size();
        std::vector<epoll_event> evs(256);
        while (open > 0) {
            const int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;
            for (int k = 0; k < n; ++k) {
                Conn& c = conns[evs[k].data.u64];
                if (c.done) continue;
                const ssize_t got = read(c.fd, scratch.data(), scratch.size());
                c.readAt = NowNs();
                if (got <= 0) {
                    if (got < 0 && errno == EINTR) continue;
                    Finish(c, open);
                    continue;
                }
                Feed(c, scratch.data(), static_cast<size_t>(got), onFrame, open);
            }
        }
    }
};

void WaitQuit() {
    char q = 0;
    ReadAll(3, &q, 1);
}

}  // namespace

int ChildHubClient(const std::vector<std::string>& args) {
    if (args.size() < 6) return 2;
    const std::string& path = args[0];
    const int count = std::atoi(args[1].c_str());
    const std::string& name = args[2];
    const bool byIndex = args[3] == "1";
    const std::string& regType = args[4];
    const std::string& mode = args[5];
    std::vector<int> fds;
    const char ready = 'R';

    if (mode == "storm") {
        WriteAll(3, &ready, 1);
        char go = 0;
        if (!ReadAll(3, &go, 1)) return 1;
        if (!Open(path, count, name, byIndex, regType, false, fds)) return 1;
        const char done = 'D';
        WriteAll(3, &done, 1);
        WaitQuit();
        for (int fd : fds) close(fd);
        return 0;
    }

    if (!Open(path, count, name, byIndex, regType, mode == "stuck", fds)) return 1;
    WriteAll(3, &ready, 1);
    char go = 0;
    if (!ReadAll(3, &go, 1)) return 1;

    if (mode == "count") {
        Reader reader(fds);
        uint64_t total = 0;
        reader.Run([&](Reader::Conn&, const char* p, uint32_t len) {
            if (len > 0 && p[0] == 'E') return false;
            ++total;
            return true;
        });
        WriteValue(3, total);
    } else if (mode == "lat") {
        Reader reader(fds);
        reader.Run([&](Reader::Conn& c, const char* p, uint32_t len) {
            if (len < 9 || p[0] == 'E') return false;
            int64_t sent = 0;
            std::memcpy(&sent, p + 1, 8);
            WriteValue(3, c.readAt - sent);
            return true;
        });
    } else if (mode == "qlat") {
        if (args.size() < 7) return 2;
        const uint64_t expected = std::strtoull(args[6].c_str(), nullptr, 10);
        Reader reader(fds);
        std::vector<int64_t> lat;
        lat.reserve(expected * fds.size());
        reader.Run([&](Reader::Conn& c, const char* p, uint32_t len) {
            const int64_t now = c.readAt;
            // Looked at where the read put it, as the raw readers look at theirs.
            const std::string_view text(p, len);
            if (text.find("END") != std::string_view::npos) return false;
            const size_t at = text.find("ts:");
            if (at != std::string_view::npos) {
                int64_t ts = 0;
                for (size_t k = at + 3; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k)
                    ts = ts * 10 + (text[k] - '0');
                lat.push_back(now - ts);
            }
            return ++c.count < expected;
        });
        WriteValue(3, static_cast<uint64_t>(lat.size()));
        WriteAll(3, lat.data(), lat.size() * sizeof(int64_t));
    } else if (mode == "push") {
        if (args.size() < 8) return 2;
        const uint64_t n = std::strtoull(args[6].c_str(), nullptr, 10);
        const size_t size = std::strtoull(args[7].c_str(), nullptr, 10);
        std::string json = "{\"type\":\"T_BENCH_IN\",\"data\":\"";
        json += std::string(size > json.size() + 2 ? size - json.size() - 2 : 1, 'x');
        json += "\"}";
        const std::string frame = Frame(kData, json);
        for (uint64_t i = 0; i < n; ++i) {
            for (int fd : fds) {
                if (!WriteAll(fd, frame.data(), frame.size())) return 1;
            }
        }
        const char done = 'D';
        WriteAll(3, &done, 1);
        WaitQuit();
    } else if (mode == "idle" || mode == "stuck") {
        WaitQuit();
    } else {
        return 2;
    }
    for (int fd : fds) close(fd);
    return 0;
}

}  // namespace bench
