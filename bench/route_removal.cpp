// Cost of a disconnect among many clients: the routing digest's Removing (and the list
// erase that follows it) for records spread over a list of N client processes that all have
// the same subscription, so that every one is listed under the same type and sender.
//
// Usage: zelvo-bench-removal <clients> <removals>
//   prints the median, over rounds of removals, of the wall time of one removal.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "ipc/IpcRecords.h"
#include "ipc/IpcRouteDigest.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <clients> <removals>\n", argv[0]);
        return 2;
    }
    const long clients = std::strtol(argv[1], nullptr, 10);
    const long removals = std::strtol(argv[2], nullptr, 10);
    if (clients <= 0 || removals <= 0 || removals > clients / 2) return 2;

    std::deque<CIpcClientPriIntf> objects(static_cast<size_t>(clients));
    CIpcRouteDigest::ClientList list;
    CIpcRouteDigest digest;
    for (long i = 0; i < clients; ++i) {
        CIpcClientPriIntf& client = objects[static_cast<size_t>(i)];
        client.m_pHandle = reinterpret_cast<void*>(static_cast<uintptr_t>(0x10000 + i * 16));
        client.m_bRealClient = true;
        client.m_strName = "client-" + std::to_string(i);
        list.emplace_back();
        list.back().pClient = &client;
        list.back().setWhiteTypes = {"T_MSG_IPC_NETWORK_NOTIFY", "T_MSG_IPC_CGROUP_CONFIG_NOTIFY"};
        list.back().setWhiteSenders = {"protocol_ipc_client"};
        digest.Added(list, list.back());
    }
    stIpcClientMsg msg;
    msg.msgInfo.strSender = "bench";
    msg.msgInfo.strType = "T_MSG_IPC_NETWORK_NOTIFY";
    std::vector<stRouteEntry> chosen;
    digest.Select(list, msg, chosen);  // builds the digest and its index

    // Every step-th record leaves, from the middle outwards, as disconnects come.
    std::vector<CIpcRouteDigest::ClientList::iterator> leaving;
    const long step = clients / removals;
    long i = 0;
    for (auto it = list.begin(); it != list.end(); ++it, ++i) {
        if (i % step == step / 2 && static_cast<long>(leaving.size()) < removals) {
            leaving.push_back(it);
        }
    }
    std::vector<double> times;
    for (auto it : leaving) {
        const auto start = std::chrono::steady_clock::now();
        digest.Removing(list, *it);
        list.erase(it);
        times.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    chosen.clear();
    digest.Select(list, msg, chosen);
    std::sort(times.begin(), times.end());
    std::printf("clients=%ld removals=%ld median_us=%.1f p90_us=%.1f chosen=%zu\n", clients,
                removals, times[times.size() / 2], times[times.size() * 9 / 10], chosen.size());
    return chosen.size() == static_cast<size_t>(clients - removals) ? 0 : 1;
}
