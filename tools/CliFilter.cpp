#include "tools/CliFilter.h"

#include <fnmatch.h>

#include <algorithm>

namespace zelvocli {

bool TypeMatches(const std::string& entry, const std::string& text) {
    if (!IsPattern(entry)) return entry == text;
    if (text.find('\0') != std::string::npos) return false;
    return fnmatch(entry.c_str(), text.c_str(), 0) == 0;
}

CDeliveryFilter::CDeliveryFilter(const stCliOptions& opt)
    : m_bWhiteHere(std::any_of(opt.vecTypes.begin(), opt.vecTypes.end(), IsPattern)) {
    if (m_bWhiteHere) m_vecWhiteTypes = opt.vecTypes;
    for (const std::string& type : opt.vecBlackTypes) {
        (IsPattern(type) ? m_vecBlackPatterns : m_vecHubBlackTypes).push_back(type);
    }
}

bool CDeliveryFilter::Shows(const stDelivery& delivery) const {
    const std::string type = delivery.bNotice ? std::string() : delivery.strType;
    const auto matches = [&type](const std::string& entry) { return TypeMatches(entry, type); };
    if (std::any_of(m_vecBlackPatterns.begin(), m_vecBlackPatterns.end(), matches)) return false;
    return !m_bWhiteHere || std::any_of(m_vecWhiteTypes.begin(), m_vecWhiteTypes.end(), matches);
}

}  // namespace zelvocli
