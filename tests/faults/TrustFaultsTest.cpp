// Trust and order faults against zelvo-hub as a child process: a client's packet is never
// overtaken by its own disconnection notice; every delivery the hub accepts is delivered or
// counted, also for receivers that close with output pending; and the hub refuses to serve
// from a directory that another user can change.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/ResourceFaultsFixture.h"

namespace faults {
namespace {

std::string RegFrame(const zelvo::RegRequest& reg) {
    return Frame(wire::eKindReg, zelvo::EncodeRegJson(reg));
}

// Reads PACKET frames from fd on its own thread until stopped, handing each to onPacket.
class CFrameReader {
  public:
    template <typename F>
    CFrameReader(int fd, F onPacket)
        : m_thread([this, fd, onPacket] {
              std::string pending, payload;
              uint8_t kind = 0;
              while (!m_bStop) {
                  if (ReadFrame(fd, kind, payload, 100, pending) && kind == wire::eKindPacket) {
                      onPacket(payload);
                  }
              }
          }) {}
    ~CFrameReader() { Stop(); }
    void Stop() {
        m_bStop = true;
        if (m_thread.joinable()) m_thread.join();
    }

  private:
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// ---------------------------------------------------------------------------------------
// 1000 clients each send one packet and disconnect at once (half of them without waiting
// for WELCOME, HELLO and packet in one write); a receiver with empty white lists, offered
// both, never gets a client's disconnection notice before that client's packet.
TEST_F(HubResources, PacketIsNeverOvertakenByItsSendersDisconnection) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 250;
    // The threads stand for 1000 client processes: no per-process share applies.
    StartHub({"--max-conns-per-peer", "0"});
    const int sink = RawHello(m_strSocket, "order-sink");
    ASSERT_GE(sink, 0);
    zelvo::RegRequest reg;
    reg.types = {wire::kDefaultWhiteTypes[0], wire::kDefaultWhiteTypes[1]};
    reg.senders = {wire::kDefaultWhiteSenders[0]};
    reg.isReg = false;
    ASSERT_TRUE(SendAll(sink, RegFrame(reg)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Per client: the position of its packet and of its notice in what the sink got.
    constexpr int kClients = kThreads * kPerThread;
    std::mutex mutex;
    std::vector<long> packetAt(kClients, -1), noticeAt(kClients, -1);
    long events = 0;
    CFrameReader reader(sink, [&](const std::string& p) {
        std::lock_guard<std::mutex> lock(mutex);
        const long at = events++;
        if (p.compare(0, 6, "flash-") == 0) {
            const int n = std::atoi(p.c_str() + 6);
            if (n >= 0 && n < kClients && noticeAt[n] < 0) noticeAt[n] = at;
        } else if (p.find("\"T_FLASH\"") != std::string::npos) {
            const size_t k = p.find("\"n\":");
            const int n = k == std::string::npos ? -1 : std::atoi(p.c_str() + k + 4);
            if (n >= 0 && n < kClients && packetAt[n] < 0) packetAt[n] = at;
        }
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const int n = t * kPerThread + i;
                const std::string name = "flash-" + std::to_string(n);
                const std::string data =
                    Frame(wire::eKindData, R"({"type":"T_FLASH","n":)" + std::to_string(n) + "}");
                int fd = -1;
                if (i % 2 == 0) {
                    fd = RawConnect(m_strSocket);
                    if (fd >= 0 && !SendAll(fd, Frame(wire::eKindHello, name) + data)) ++failures;
                } else {
                    fd = RawHello(m_strSocket, name);
                    if (fd >= 0 && !SendAll(fd, data)) ++failures;
                }
                if (fd < 0) ++failures;
                if (fd >= 0) close(fd);
            }
        });
    }
    for (auto& c : clients) c.join();
    const long clientsMs = MsSince(start);
    // Until every packet and notice is in, or nothing more came for 3 s.
    long seenEvents = -1;
    auto lastEvent = Clock::now();
    WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            if (events != seenEvents) {
                seenEvents = events;
                lastEvent = Clock::now();
            }
            return events >= 2 * kClients || MsSince(lastEvent) > 3000;
        },
        20000, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    reader.Stop();
    close(sink);
    long overtaken = 0, both = 0, packetOnly = 0, noticeOnly = 0, pipelinedLost = 0;
    std::string firstOvertaken;
    for (int n = 0; n < kClients; ++n) {
        if (packetAt[n] < 0 && (n % kPerThread) % 2 == 0) ++pipelinedLost;
        if (packetAt[n] >= 0 && noticeAt[n] >= 0) {
            ++both;
            if (noticeAt[n] < packetAt[n]) {
                if (overtaken++ == 0) firstOvertaken = "flash-" + std::to_string(n);
            }
        } else if (packetAt[n] >= 0) {
            ++packetOnly;
        } else if (noticeAt[n] >= 0) {
            ++noticeOnly;
        }
    }
    Figure("order_clients", kClients);
    Figure("order_clients_ms", clientsMs);
    Figure("order_client_failures", failures);
    Figure("order_both_seen", both);
    Figure("order_packet_only", packetOnly);
    Figure("order_notice_only", noticeOnly);
    Figure("order_notice_before_packet", overtaken);
    Figure("order_packets_lost_hello_in_same_write", pipelinedLost);
    EXPECT_EQ(failures, 0);
    // No queue is near its bound here: a notice without its packet is a lost packet.
    EXPECT_EQ(noticeOnly, 0) << "packets lost, their senders' notices delivered";
    EXPECT_EQ(both, kClients) << "packets or notices missing";
    EXPECT_EQ(overtaken, 0) << "the notice of " << firstOvertaken << " came before its packet";
    EXPECT_TRUE(HubRunning());
}

// ---------------------------------------------------------------------------------------
// A publisher of 64 KiB packets, one receiver that reads everything, and 8 receivers that
// read a while, stop reading until their output piles up in the hub, then close their side
// and read what their socket still holds. Afterwards every delivery the hub accepted for
// output was delivered or counted as discarded with its connection:
// ipc_send_count = delivered + ipc_output_discard (give or take the frames torn at a close).
TEST_F(HubResources, DeliveriesToClosingReceiversAreDeliveredOrCounted) {
    constexpr int kClosers = 8;
    constexpr int kRate = 150;  // packets a second
    const int seconds = EnvInt("ZELVO_ACCOUNTING_SECONDS", 8);
    StartHub();
    zelvo::RegRequest reg;
    reg.types = {"T_ACC"};
    const std::string subscribe = RegFrame(reg);

    std::atomic<long> delivered{0}, stableGot{0}, cycles{0}, closerFailures{0}, torn{0};
    const int stable = RawHello(m_strSocket, "acc-stable");
    ASSERT_GE(stable, 0);
    ASSERT_TRUE(SendAll(stable, subscribe));
    CFrameReader stableReader(stable, [&](const std::string&) {
        ++stableGot;
        ++delivered;
    });
    std::atomic<bool> stop{false};
    std::vector<std::thread> closers;
    for (int k = 0; k < kClosers; ++k) {
        closers.emplace_back([&, k] {
            while (!stop) {
                const int fd = RawHello(m_strSocket, "acc-close-" + std::to_string(k));
                if (fd < 0 || !SendAll(fd, subscribe)) {
                    ++closerFailures;
                    if (fd >= 0) close(fd);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                std::string pending, payload;
                uint8_t kind = 0;
                const auto reading = Clock::now();
                while (MsSince(reading) < 200 + 50 * k) {
                    if (ReadFrame(fd, kind, payload, 50, pending) && kind == wire::eKindPacket) {
                        ++delivered;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                // The hub sees the end of the stream while it holds output for us; what the
                // socket holds already is still ours to read.
                shutdown(fd, SHUT_WR);
                while (ReadFrame(fd, kind, payload, 3000, pending)) {
                    if (kind == wire::eKindPacket) ++delivered;
                }
                // A frame the hub had begun to write when it closed arrives torn.
                if (!pending.empty()) ++torn;
                close(fd);
                ++cycles;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int pub = RawHello(m_strSocket, "acc-pub");
    ASSERT_GE(pub, 0);
    const std::string head = R"({"type":"T_ACC","p":")";
    const std::string frame =
        Frame(wire::eKindData, head + std::string(65536 - head.size() - 2, 'a') + "\"}");
    long sent = 0;
    const auto start = Clock::now();
    for (long n = 0; n < static_cast<long>(seconds) * kRate; ++n) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(n * 1000000 / kRate));
        if (!SendAll(pub, frame)) break;
        ++sent;
    }
    std::map<std::string, long> sums;
    int empty = 0;
    const auto drain = Clock::now();
    while (empty < 2 && MsSince(drain) < 15000) {
        empty = AddReport(Report(), sums) ? empty + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    stop = true;
    for (auto& t : closers) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stableReader.Stop();
    close(stable);
    close(pub);
    AddReport(Report(), sums);

    const long sendCount = sums["ipc_send_count"];
    const long discard = sums["ipc_output_discard"];
    Figure("accounting_packets_sent", sent);
    Figure("accounting_closer_cycles", cycles);
    Figure("accounting_stable_received", stableGot);
    Figure("accounting_delivered", delivered);
    Figure("accounting_torn_at_close", torn);
    Figure("accounting_ipc_send_count", sendCount);
    Figure("accounting_ipc_send_fail", sums["ipc_send_fail"]);
    Figure("accounting_ipc_output_discard", discard);
    Figure("accounting_ipc_msg_drop_by_qps", sums["ipc_msg_drop_by_qps"]);
    Figure("accounting_ipc_raw_msg_list_drop", sums["ipc_raw_msg_list_drop"]);
    Figure("accounting_ipc_msg_list_drop", sums["ipc_msg_list_drop"]);
    Figure("accounting_unaccounted", sendCount - delivered - discard);
    EXPECT_EQ(empty, 2) << "the hub's queues did not drain";
    EXPECT_EQ(closerFailures, 0);
    EXPECT_GT(cycles, kClosers) << "the receivers did not close while output was pending";
    // A torn frame was accepted and not delivered: whether it counts as discarded is the
    // hub's choice, so it may be on either side.
    EXPECT_GE(sendCount, delivered + discard) << "more delivered or discarded than accepted";
    EXPECT_LE(sendCount, delivered + discard + torn)
        << "deliveries accepted for output neither delivered nor counted as discarded";
    // Every packet reached the reading receiver or was counted as a drop before fan-out.
    EXPECT_LE(stableGot + sums["ipc_raw_msg_list_drop"] + sums["ipc_msg_list_drop"], sent);
    EXPECT_TRUE(HubRunning());
}

// ---------------------------------------------------------------------------------------
// Run as root with a second user (65534): the hub refuses to start in a directory that the
// other user owns or that others can write, or through a symlink the other user owns. It
// exits non-zero with one line (on standard error or in the log) naming the place and why.
constexpr uid_t kOther = 65534;

enum class ePlace { eOwnedByOther, eWritableByOthers, eSymlinkOfOther };

struct stPlaceCase {
    const char* pszName;
    ePlace enPlace;
    const char* pszReason;
};
void PrintTo(const stPlaceCase& c, std::ostream* os) { *os << c.pszName; }

class HubTrustPlace : public ::testing::TestWithParam<stPlaceCase> {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's files";
        ASSERT_FALSE(m_dir.Path().empty());
        m_strLog = m_dir.Path() + "/hub.log";
    }
    void TearDown() override {
        std::error_code ec;
        if (!m_strOwnDir.empty()) std::filesystem::remove_all(m_strOwnDir, ec);
    }
    // The installation directory of the case; empty when it could not be made.
    std::string MakePlace(ePlace place) {
        const std::string good = m_dir.Path() + "/good";
        switch (place) {
            case ePlace::eOwnedByOther: {
                // Made by the other user itself, in /tmp (sticky: only its owner may replace
                // it, and that owner is not the hub's user).
                if (access("/usr/bin/setpriv", X_OK) != 0) return "";
                m_strOwnDir = "/tmp/zelvo-trust-" + std::to_string(getpid());
                CProcess mk({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             "/bin/mkdir", "-m", "0755", m_strOwnDir});
                return mk.Wait(10000) == 0 ? m_strOwnDir : "";
            }
            case ePlace::eWritableByOthers: {
                const std::string open = m_dir.Path() + "/open";
                if (mkdir(open.c_str(), 0755) != 0 || chmod(open.c_str(), 0777) != 0) return "";
                return open;
            }
            case ePlace::eSymlinkOfOther: {
                const std::string link = m_dir.Path() + "/link";
                if (mkdir(good.c_str(), 0755) != 0 || symlink(good.c_str(), link.c_str()) != 0 ||
                    lchown(link.c_str(), kOther, kOther) != 0) {
                    return "";
                }
                return link;
            }
        }
        return "";
    }

    CTempDir m_dir;
    std::string m_strLog;
    std::string m_strOwnDir;
};

TEST_P(HubTrustPlace, HubRefusesToStart) {
    const stPlaceCase& c = GetParam();
    const std::string place = MakePlace(c.enPlace);
    if (place.empty() && c.enPlace == ePlace::eOwnedByOther) {
        GTEST_SKIP() << "setpriv could not make a directory as uid 65534";
    }
    ASSERT_FALSE(place.empty()) << "could not prepare " << c.pszName;
    testsupport::stChildOptions options;
    options.bCaptureErr = true;
    CProcess hub(
        {ZELVO_HUB_PATH, "--install-dir", place, "--log-file", m_strLog, "--stats-interval", "0"},
        options);
    const auto start = Clock::now();
    // A hub that listens has not refused: it is stopped at once rather than waited for.
    int status = -1;
    bool listened = false;
    while (status == -1 && !listened && MsSince(start) < 10000) {
        status = hub.Wait(50);
        listened = hub.Out().find("listening on") != std::string::npos;
    }
    const long ms = MsSince(start);
    // One line that names the place and the reason.
    std::string named;
    std::istringstream lines(hub.Err() + "\n" + FileText(m_strLog));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(place) != std::string::npos && line.find(c.pszReason) != std::string::npos) {
            named = line;
            break;
        }
    }
    Figure("trust_exit_status", status);
    Figure("trust_exit_ms", ms);
    std::cout << "[figure] trust_reason_line = " << (named.empty() ? "(none)" : named) << std::endl;
    EXPECT_FALSE(listened) << "the hub listened in " << place;
    EXPECT_NE(status, -1) << "the hub kept running in " << place;
    EXPECT_NE(status, 0) << "the hub exited 0";
    EXPECT_FALSE(named.empty()) << "no line names " << place << " and \"" << c.pszReason
                                << "\"; stderr: " << hub.Err() << "log: " << FileText(m_strLog);
}

INSTANTIATE_TEST_SUITE_P(
    Places, HubTrustPlace,
    ::testing::Values(
        stPlaceCase{"OwnedByOtherUser", ePlace::eOwnedByOther, "owned by uid 65534"},
        stPlaceCase{"WritableByOthers", ePlace::eWritableByOthers, "writable by others"},
        stPlaceCase{"SymlinkOfOtherUser", ePlace::eSymlinkOfOther, "symlink owned by uid 65534"}),
    [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace faults
