// The likely intended word for a mistyped one ("unknown option --dri; did you mean --dir?"),
// shared by the command lines of zelvo-ipc, zelvo-hub and zelvo-bridge. Header-only: the
// client-side tools link no host library.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace ovx {

// Edits (insertion, deletion, substitution, or swap of two neighbours) from a to b.
inline size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0u : 1u)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The candidate nearest to word by edit distance when it is close enough to be a likely
// typo (at most a third of the word's length, at least 1, at most 3 edits); the first of
// equally near ones; empty otherwise.
inline std::string NearestWord(const std::string& word,
                               const std::vector<std::string>& candidates) {
    const size_t allowed = std::min<size_t>(3, std::max<size_t>(1, word.size() / 3));
    std::string best;
    size_t bestDistance = allowed + 1;
    for (const auto& candidate : candidates) {
        const size_t d = EditDistance(word, candidate);
        if (d < bestDistance) {
            bestDistance = d;
            best = candidate;
        }
    }
    return best;
}

// "; did you mean NEAREST?" for a likely typo, else empty: the tail of an "unknown ..." line.
inline std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates) {
    const std::string nearest = NearestWord(word, candidates);
    return nearest.empty() ? "" : "; did you mean " + nearest + "?";
}

}  // namespace ovx
