// What one admitted client can do to zelvo-hub through its newer surfaces, registrations
// and queries: every other connection keeps being served, and the hub's memory stays
// bounded. Each test prints its figures ("[figure]").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/faults/ResourceFaultsFixture.h"

namespace faults {
namespace {

constexpr long kSafetyCapKiB = 1024 * kMiB;  // a hub past this is killed, and fails

// count names "<prefix><i>" padded to width bytes.
std::vector<std::string> Names(const std::string& prefix, size_t count, size_t width) {
    std::vector<std::string> names;
    names.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::string name = prefix + std::to_string(i);
        if (name.size() < width) name.append(width - name.size(), 'n');
        names.push_back(std::move(name));
    }
    return names;
}

// ---------------------------------------------------------------------------------------
// One client registers 66 000 white-list types in one packet, then sends 60 registration
// packets of nearly 2 MiB each: every one is refused whole and counted (ipc_reg_refused),
// the client keeps what it had registered before, and the hub's resident memory grows by
// at most 16 MiB.
TEST_F(HubResources, RegistrationsPastTheSubscriptionBoundsAreRefusedAndCounted) {
    StartHub();
    zelvo::CIpcClient greedy, pub;
    ASSERT_TRUE(greedy.Connect(m_strSocket, "greedy"));
    ASSERT_TRUE(pub.Connect(m_strSocket, "greedy-pub"));
    ASSERT_TRUE(greedy.RegisterTypes({"T_SERVED"}));
    ASSERT_TRUE(Served(pub, greedy, "before"));
    Report();  // the interval counts start here
    const long rssStart = RssKiB(HubPid());
    CRssWatch watch(HubPid(), kSafetyCapKiB);

    ASSERT_TRUE(greedy.RegisterTypes(Names("T_MANY_", 66000, 0)));
    // Names of 100 bytes: 19 000 of them make a packet just under the 2 MiB limit.
    const std::vector<std::string> big = Names("", 19000, 100);
    for (int i = 0; i < 60; ++i) {
        zelvo::RegRequest request;
        request.types = big;
        request.types[0] = "T_BIG_" + std::to_string(i);
        request.isBlack = i % 2 == 1;
        const std::string packet = zelvo::EncodeRegJson(request);
        ASSERT_LE(packet.size(), static_cast<size_t>(kMaxPacket));
        ASSERT_TRUE(greedy.Register(request)) << "packet " << i;
    }
    // The connection still holds its earlier lists and is served by them; the queue of
    // registrations is behind the packet that proves it.
    ASSERT_TRUE(Served(pub, greedy, "after", 20000));
    const std::map<std::string, long> report = Report();
    const long rssEnd = RssKiB(HubPid());
    watch.Stop();
    Figure("registration_refused", Key(report, "ipc_reg_refused"));
    Figure("registration_hub_rss_start_kib", rssStart);
    Figure("registration_hub_rss_peak_kib", watch.PeakKiB());
    Figure("registration_hub_rss_end_kib", rssEnd);
    ASSERT_FALSE(watch.Killed()) << "the hub passed " << kSafetyCapKiB << " KiB and was killed";
    EXPECT_EQ(Key(report, "ipc_reg_refused"), 61);
    if (!kSanitized) {
        EXPECT_LE(rssEnd - rssStart, 16 * kMiB) << "registrations grew the hub's memory";
    }
    // One refusal line per packet, within the log's limit on such lines.
    const std::string log = FileText(m_strLog);
    size_t lines = 0;
    for (size_t at = log.find("ipc client:greedy registration refused: "); at != std::string::npos;
         at = log.find("ipc client:greedy registration refused: ", at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 61u);
    // The listing of every client stays small enough to be answered.
    std::string reply;
    ASSERT_TRUE(pub.Query(R"({"query":"clients"})", reply, 5000));
    EXPECT_EQ(reply.find("\"error\""), std::string::npos) << reply.substr(0, 200);
}

}  // namespace
}  // namespace faults
