// The part of zelvo-ipc listen's subscriptions that the hub cannot do: glob patterns over
// message types. The hub compares types exactly, so a listener with a --type pattern takes
// every type from the hub and this filter decides what it prints; a --black-type pattern
// is applied here too, whatever the white lists.
#pragma once

#include <string>
#include <vector>

#include "tools/CliDelivery.h"
#include "tools/CliOptions.h"

namespace zelvocli {

class CDeliveryFilter {
  public:
    explicit CDeliveryFilter(const stCliOptions& opt);

    // Whether the hub must send every type: some --type is a pattern, so the white lists
    // are matched here and none of them is registered at the hub.
    bool TakesEveryType() const { return m_bWhiteHere; }
    // The --black-type entries the hub can refuse itself: those that are not patterns.
    const std::vector<std::string>& HubBlackTypes() const { return m_vecHubBlackTypes; }

    // Whether listen prints the delivery: a notice is of the empty type. With the white
    // lists matched here, its type must match one --type entry (exact or pattern); it must
    // match no --black-type pattern.
    bool Shows(const stDelivery& delivery) const;

  private:
    bool m_bWhiteHere = false;
    std::vector<std::string> m_vecWhiteTypes;     // every --type, when m_bWhiteHere
    std::vector<std::string> m_vecBlackPatterns;  // the --black-type patterns
    std::vector<std::string> m_vecHubBlackTypes;
};

// fnmatch(3) of text against pattern (no flags: "*" also matches "/", a backslash quotes).
// A text holding a zero byte matches no pattern; an exact entry matches equal bytes.
bool TypeMatches(const std::string& entry, const std::string& text);

}  // namespace zelvocli
