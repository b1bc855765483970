// What the fault tests read from their processes: faults_peer's result lines, zelvo-hub's
// statistics lines, and the figures a test prints for its log.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace faults {

// "RESULT a=1 b=2" (a faults_peer result line) -> {a:1, b:2}
inline std::map<std::string, long> ParseResult(const std::string& line) {
    std::map<std::string, long> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos) out[word.substr(0, eq)] = std::atol(word.c_str() + eq + 1);
    }
    return out;
}

// The "report" object of one statistics line of zelvo-hub, whose figures are JSON numbers:
// {"time":"...","report":{"k":1,...}} -> {k: 1}; empty when the line holds no report.
inline std::map<std::string, long> ParseStats(const std::string& line) {
    std::map<std::string, long> out;
    size_t at = line.find("\"report\":{");
    if (at == std::string::npos) return out;
    at += 10;
    while (at < line.size() && line[at] == '"') {
        const size_t keyEnd = line.find('"', at + 1);
        if (keyEnd == std::string::npos || keyEnd + 1 >= line.size() || line[keyEnd + 1] != ':')
            break;
        const size_t valEnd = line.find_first_of(",}", keyEnd + 2);
        if (valEnd == std::string::npos) break;
        out[line.substr(at + 1, keyEnd - at - 1)] =
            std::atol(line.substr(keyEnd + 2, valEnd - keyEnd - 2).c_str());
        at = valEnd;
        if (line[at] == ',') ++at;
    }
    return out;
}

// A measured figure: printed, so that the test log shows it, and kept as a test property.
inline void Figure(const std::string& key, long long value) {
    std::cout << "[figure] " << key << " = " << value << std::endl;
    ::testing::Test::RecordProperty(key, std::to_string(value));
}

}  // namespace faults
