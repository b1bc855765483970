// zelvo-hub's statistics output: the JSON line on standard output and the Prometheus
// text file.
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

    // The figures in the Prometheus text exposition format: zelvo_<key>_total for counters,
    // zelvo_<key> for gauges, each with # HELP and # TYPE lines. The known keys always
    // appear (0 until they happen); other keys once they have.
    std::string Prometheus() const;

    // Writes text to path atomically: a temporary file in the same directory, then rename.
    // false with reason when it cannot.
    static bool ReplaceFile(const std::string& path, const std::string& text, std::string& reason);

    // Whether a report key is a gauge (the state now) rather than a count since the last.
    static bool IsGauge(const std::string& key);

  private:
    std::map<std::string, uint64_t> m_mapTotals;
    std::map<std::string, int64_t> m_mapGauges;
};
