// zelvo-hub's statistics output: the JSON line on standard output and the text of the
// Prometheus metrics file (written by CMetricsFile).
//
// The registry's report (CMtIntf::TakeReport) gives, per key, what happened since the
// previous report -- except the queue figures, which are the state at the moment of the
// report. CHubReport keeps running totals of the former so that the metrics file holds
// monotonic counters, as the Prometheus text format expects.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class CHubReport {
  public:
    // One line, without the line break: {"time":"<local ISO time>","report":{...}}, the
    // figures as JSON numbers (a value that is not a decimal integer stays a string). An
    // empty report gives "report":{}.
    static std::string FormatLine(const std::string& time,
                                  const std::map<std::string, std::string>& report);

    // Adds the report to the totals (counters) and takes the queue figures as they are
    // (gauges; absent = 0).
    void Add(const std::map<std::string, std::string>& report);

    // The figures in the Prometheus text exposition format, each with # HELP and # TYPE
    // lines. Every key the hub knows appears from the start (0 until it happens), under a
    // name of its own (zelvo_ipc_sent_packets_total for "ipc_send_count", ...; the table is
    // in HubReport.cpp and the README); a key it does not know appears once it has
    // happened, as the counter zelvo_<key>_total.
    std::string Prometheus() const;

    // Whether a report key is a gauge (the state now) rather than a count since the last.
    static bool IsGauge(const std::string& key);

  private:
    std::map<std::string, uint64_t> m_mapTotals;
    std::map<std::string, int64_t> m_mapGauges;
};
