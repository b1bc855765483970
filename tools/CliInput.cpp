#include "tools/CliInput.h"

#include <cerrno>
#include <cstring>

#include "rapidjson/document.h"
#include "rapidjson/error/en.h"
#include "tools/CliOptions.h"

namespace zelvocli {

namespace {

std::string Describe(const std::string& path) {
    return path == "-" ? std::string("standard input") : path;
}

std::string TooLarge(const std::string& what, size_t limit) {
    return what + " more than the hub's limit of " + std::to_string(limit) + " bytes per packet";
}

}  // namespace

std::string ReadWhole(const std::string& path, size_t limit, size_t slack) {
    std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        throw stInputError{"cannot open " + path + ": " + std::strerror(errno)};
    }
    std::string data;
    char buf[65536];
    bool tooLarge = false;
    for (;;) {
        const size_t n = std::fread(buf, 1, sizeof buf, f);
        if (n == 0) break;
        // Reading stops one chunk past the limit: enough to know, without holding an
        // unbounded input.
        if (data.size() + n > limit + slack) {
            tooLarge = true;
            break;
        }
        data.append(buf, n);
    }
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    if (f != stdin) std::fclose(f);
    if (tooLarge) throw stUsageError{TooLarge(Describe(path) + " holds", limit)};
    if (failed) throw stInputError{"cannot read " + Describe(path) + ": " + std::strerror(err)};
    return data;
}

CLineReader::CLineReader(const std::string& path, size_t limit)
    : m_strName(Describe(path)), m_nLimit(limit) {
    if (path == "-") {
        m_pFile = stdin;
    } else {
        m_pFile = std::fopen(path.c_str(), "rb");
        // Only a file opened here is closed by the destructor. If the open failed, the throw below
        // leaves the constructor and the destructor does not run.
        m_bOwned = true;
        if (m_pFile == nullptr) {
            throw stInputError{"cannot open " + path + ": " + std::strerror(errno)};
        }
    }
}

CLineReader::~CLineReader() {
    if (m_bOwned && m_pFile != nullptr) std::fclose(m_pFile);
}

bool CLineReader::Next(std::string& line) {
    line.clear();
    // An int, not a char, so that the byte 0xFF stays distinct from EOF.
    int c;
    bool any = false;
    while ((c = std::getc(m_pFile)) != EOF) {
        any = true;
        // Tested before the limit, so a line of exactly m_nLimit bytes followed by its newline is
        // accepted.
        if (c == '\n') break;
        if (line.size() == m_nLimit) {
            // m_nLine still counts the lines returned so far, hence the + 1 for the one being
            // read.
            throw stUsageError{TooLarge(
                "line " + std::to_string(m_nLine + 1) + " of " + m_strName + " holds", m_nLimit)};
        }
        line += static_cast<char>(c);
    }
    if (std::ferror(m_pFile)) {
        throw stInputError{"cannot read " + m_strName + ": " + std::strerror(errno)};
    }
    // An empty line has read its newline and returns true with line empty; only reading nothing at
    // all means the end. A last line without a newline is therefore still returned.
    if (!any) return false;
    ++m_nLine;
    return true;
}

std::string PlainPacketProblem(const std::string& text) {
    if (text.empty()) return "the packet is empty";
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (doc.HasParseError()) {
        std::string reason = rapidjson::GetParseError_En(doc.GetParseError());
        // The library's messages end in a full stop, which would look odd inside the parentheses.
        if (!reason.empty() && reason.back() == '.') reason.pop_back();
        return "not valid JSON (" + reason + " at byte " + std::to_string(doc.GetErrorOffset()) +
               ")";
    }
    if (!doc.IsObject()) return "not a JSON object";
    // With duplicate "type" members FindMember returns the first, so that is the one checked.
    const auto it = doc.FindMember("type");
    if (it == doc.MemberEnd()) return "no \"type\" member";
    if (!it->value.IsString()) return "its \"type\" is not a string";
    if (it->value.GetStringLength() == 0) return "its \"type\" is empty";
    return "";
}

}  // namespace zelvocli
