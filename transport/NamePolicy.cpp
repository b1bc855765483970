/*
 * Turns rule text into lookup tables and answers whether a uid may use a name. Load checks the
 * file's owner, mode and size, reads it whole and hands the text to Parse, which fills one map of
 * exact names, one of prefixes and the list of prefix lengths that Admits walks. A failure in
 * either leaves the object without rules, and an object without rules admits everybody, so a
 * caller has to act on a false result.
 */
#include "transport/NamePolicy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Words of one line, the comment cut off.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    size_t pos = 0;
    // Without a "#" find gives npos, the largest size_t, so min picks the whole line.
    const size_t end = std::min(line.find('#'), line.size());
    while (pos < end) {
        while (pos < end && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r')) ++pos;
        size_t stop = pos;
        while (stop < end && line[stop] != ' ' && line[stop] != '\t' && line[stop] != '\r') ++stop;
        if (stop > pos) words.push_back(line.substr(pos, stop - pos));
        pos = stop;
    }
    return words;
}

// A uid in decimal; (uid_t)-1 is no user (it means "unchanged" to chown) and is refused.
bool ParseUid(const std::string& text, uid_t& uid) {
    // Ten digits are enough for the largest uid and cannot overflow value. Leading zeros count:
    // "0000000010" is uid 10, one more zero is refused.
    if (text.empty() || text.size() > 10) return false;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return false;
    uid = static_cast<uid_t>(value);
    return true;
}

}  // namespace

bool CNamePolicy::Parse(const std::string& text, const std::string& source, std::string* error) {
    m_mapNames.clear();
    m_mapPrefixes.clear();
    m_vecPrefixLengths.clear();
    auto fail = [&](size_t line, const std::string& reason) {
        if (error != nullptr) *error = source + ":" + std::to_string(line) + ": " + reason;
        m_mapNames.clear();
        m_mapPrefixes.clear();
        m_vecPrefixLengths.clear();
        return false;
    };
    size_t lineNo = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        const std::string line = text.substr(pos, eol - pos);
        // After a last line without a newline pos is size + 1, which ends the loop; a final
        // newline adds no extra line.
        pos = eol + 1;
        ++lineNo;
        // Words does not split at a zero byte, so it would end up inside a name.
        if (line.find('\0') != std::string::npos) return fail(lineNo, "the line holds a zero byte");
        const std::vector<std::string> words = Words(line);
        if (words.empty()) continue;
        const std::string& keyword = words[0];
        if (keyword != "name" && keyword != "prefix") {
            return fail(lineNo, "unknown rule \"" + keyword + "\" (a rule is name or prefix)");
        }
        if (words.size() < 3) {
            return fail(lineNo, keyword + " needs a " + (keyword == "name" ? "name" : "prefix") +
                                    " and at least one uid");
        }
        std::vector<uid_t> uids;
        for (size_t i = 2; i < words.size(); ++i) {
            uid_t uid = 0;
            if (!ParseUid(words[i], uid)) {
                return fail(lineNo, "\"" + words[i] +
                                        "\" is not a uid (a decimal number from 0 to 4294967294)");
            }
            uids.push_back(uid);
        }
        UidMap& rules = keyword == "name" ? m_mapNames : m_mapPrefixes;
        // emplace leaves an existing entry alone and reports false. The kinds have separate maps,
        // so one text may have both a name rule and a prefix rule.
        if (!rules.emplace(words[1], std::move(uids)).second) {
            return fail(lineNo, "a second " + keyword + " rule for \"" + words[1] + "\"");
        }
    }
    // The map is ordered by text, not length, and unique drops only adjacent repeats, so the sort
    // comes first: "ab", "abc", "x", "yz" give 2, 3, 1, 2, then 3, 2, 2, 1, then 3, 2, 1.
    for (const auto& rule : m_mapPrefixes) m_vecPrefixLengths.push_back(rule.first.size());
    std::sort(m_vecPrefixLengths.begin(), m_vecPrefixLengths.end(), std::greater<size_t>());
    m_vecPrefixLengths.erase(std::unique(m_vecPrefixLengths.begin(), m_vecPrefixLengths.end()),
                             m_vecPrefixLengths.end());
    return true;
}

bool CNamePolicy::Load(const std::string& path, std::string* error) {
    auto fail = [&](const std::string& reason) {
        if (error != nullptr) *error = path + ": " + reason;
        // Parsing an empty text clears the rules of an earlier load; the null pointer keeps the
        // message just stored in *error.
        Parse("", path, nullptr);
        return false;
    };
    // With O_NONBLOCK, opening a FIFO that has no writer returns at once instead of hanging, and
    // the regular-file check below then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(std::strerror(errno));
    // Checked on the descriptor that is read, so a file swapped in after the check is not
    // the one read.
    struct stat st;
    std::string text;
    // The first failure is kept as text, so one close serves all outcomes and cannot disturb the
    // errno behind the message.
    std::string problem;
    if (::fstat(fd, &st) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = "not a regular file";
    } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        problem = "owned by uid " + std::to_string(st.st_uid);
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem = "writable by others";
    } else if (static_cast<size_t>(st.st_size) > kMaxFileBytes) {
        problem = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
    } else {
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                text.append(buf, static_cast<size_t>(n));
                // The file can grow after fstat, so the limit is checked again on the bytes really
                // read; text passes it by one buffer at most.
                if (text.size() > kMaxFileBytes) {
                    problem = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
                    break;
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) problem = std::strerror(errno);
            break;
        }
    }
    ::close(fd);
    if (!problem.empty()) return fail(problem);
    return Parse(text, path, error);
}

// An exact rule settles the matter even when it refuses: with "name sensor.a 1000" and "prefix
// sensor. 1001", uid 1001 is refused sensor.a but admitted as sensor.b.
bool CNamePolicy::Admits(const std::string& name, uid_t uid) const {
    if (uid == 0) return true;
    const std::vector<uid_t>* uids = nullptr;
    auto exact = m_mapNames.find(name);
    if (exact != m_mapNames.end()) {
        uids = &exact->second;
    } else {
        const std::string_view view(name);
        // One map lookup per distinct length, longest first, so the first hit is the longest
        // matching prefix. The map's std::less<> lets a string_view be looked up without building
        // a string.
        for (size_t length : m_vecPrefixLengths) {
            if (length > view.size()) continue;
            auto it = m_mapPrefixes.find(view.substr(0, length));
            if (it != m_mapPrefixes.end()) {
                uids = &it->second;
                break;
            }
        }
    }
    if (uids == nullptr) return true;
    return std::find(uids->begin(), uids->end(), uid) != uids->end();
}

std::function<bool(const std::string& name, uid_t uid, pid_t pid)> MakeNameAdmitter(
    std::shared_ptr<const CNamePolicy> policy) {
    // The closure owns a share of the policy, so the policy lives as long as some copy of the
    // function does.
    return [policy = std::move(policy)](const std::string& name, uid_t uid, pid_t) {
        return !policy || policy->Admits(name, uid);
    };
}
