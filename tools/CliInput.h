// Where zelvo-ipc send and send-ex take their packets from (the argument, standard input, a
// file, or their lines), and the checks a packet passes before it is sent.
#pragma once

#include <cstdio>
#include <string>

namespace zelvocli {

// Input that cannot be read: a runtime failure (exit 1).
struct stInputError {
    std::string strText;
};

// The whole content of standard input ("-") or of the file path, at most limit + slack
// bytes (slack: bytes the caller drops, such as a trailing newline). Throws stInputError
// when it cannot be read, and stUsageError (before anything was sent) naming the limit
// when there is more.
std::string ReadWhole(const std::string& path, size_t limit, size_t slack = 0);

// Lines of standard input or of a file, one at a time. Each line read is bounded by limit
// bytes (without the newline); a longer one throws stUsageError naming its number.
class CLineReader {
  public:
    // path "-" is standard input. Throws stInputError when the file cannot be opened.
    CLineReader(const std::string& path, size_t limit);
    ~CLineReader();
    CLineReader(const CLineReader&) = delete;
    CLineReader& operator=(const CLineReader&) = delete;

    // The next line without its "\n" (a "\r" before it is kept); false at the end. Throws
    // stInputError on a read error.
    bool Next(std::string& line);
    // The number of the line Next returned last (from 1).
    size_t LineNumber() const { return m_nLine; }

  private:
    std::FILE* m_pFile = nullptr;
    bool m_bOwned = false;
    std::string m_strName;
    size_t m_nLimit;
    size_t m_nLine = 0;
};

// Empty when text is a JSON object with a non-empty string "type" member (what the hub
// re-publishes by type), else the problem in a few words ("not valid JSON: ...").
std::string PlainPacketProblem(const std::string& text);

}  // namespace zelvocli
