// The host agent's client configuration: queue sizes scaled by one ratio, and the byte
// budgets of the broker's two queues.
#pragma once

#include <cstdint>

#include "host/Export.h"

class ZELVO_HOST_API COnlineClientConf {
public:
    // base scaled by the current ratio, rounded down; a ratio of 0 gives 0. Cheap enough to
    // be asked on every queue insertion.
    static uint64_t CalcMaxCountWithQueueSizeRatio(uint64_t base);
    // The ratio starts at 1.0, or at the value of the environment variable
    // ZELVO_QUEUE_SIZE_RATIO when that parses as a non-negative number. It may be changed
    // while running, from any thread; negative or non-finite values are refused (false).
    static bool SetQueueSizeRatio(double ratio);
    static double GetQueueSizeRatio();

    // Byte budgets of the broker's raw inbound queue and send queue, beside their count
    // bounds: a queue refuses a record when the bytes it holds would pass its budget, and
    // counts and logs that refusal as one by count. A record costs its payload bytes (the
    // bytes of its strings) plus a fixed per-record overhead for its list node and fields
    // (CIpcPrivate::RawRecordCost, CIpcPrivate::MsgRecordCost).
    //
    // Both start at 64 MiB, or at the values of the environment variables
    // ZELVO_RAW_QUEUE_BYTES and ZELVO_SEND_QUEUE_BYTES when they parse as positive decimal
    // integers. They may be changed while running, from any thread, and are asked on every
    // insertion. A budget of 0 is refused: false, and neither budget changes.
    static bool SetQueueByteBudgets(uint64_t rawQueueBytes, uint64_t sendQueueBytes);
    static uint64_t GetRawQueueMaxBytes();
    static uint64_t GetSendQueueMaxBytes();

    // Bounds on what one client process's registration packets may make its subscriptions
    // hold: entries across its four sets (types and senders, white and black) and the
    // bytes of those entries' names. A packet that would pass either is refused whole.
    // Defaults 4096 entries and 1 MiB; 0 = no bound. Any thread, asked per packet.
    static void SetSubscriptionBounds(uint64_t maxEntries, uint64_t maxBytes);
    static uint64_t GetMaxSubscriptionEntries();
    static uint64_t GetMaxSubscriptionBytes();
    // One connection's share of the raw inbound queue: while the packets it has there (or
    // being turned into messages) reach either bound, the transport stops reading it, so
    // a fast sender is slowed by its socket instead of losing packets to the queue's own
    // bounds. Reading resumes once the worker has taken half of them. Start at 64 packets
    // and 4 MiB; changed from any thread, asked on every packet. 0 for either is refused:
    // false, and neither changes.
    static bool SetConnRawShare(uint64_t packets, uint64_t bytes);
    static uint64_t GetConnRawSharePackets();
    static uint64_t GetConnRawShareBytes();
};
