/*
 * Decides whether a text is one JSON value in a single pass over it. IsOneJsonValue keeps a state
 * for what may come next and a stack of open brackets, while the scanner holds the position and
 * moves it past whole strings, numbers and literals. Brackets, commas and colons are judged in the
 * loop. A token is scanned without regard to what follows it, so wrong leftovers are caught by the
 * loop's next step.
 */
#include "ipc/JsonText.h"

#include <cstddef>
#include <vector>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Each Scan reads one token at text[pos] and leaves pos after it; false when it is not one.
class CScanner {
  public:
    explicit CScanner(std::string_view text) : m_text(text) {}

    bool AtEnd() const { return m_nPos >= m_text.size(); }
    // No bounds check: callers test AtEnd first, or this would read past the view.
    char Peek() const { return m_text[m_nPos]; }
    void Skip() { ++m_nPos; }
    void SkipSpace() {
        while (!AtEnd() && IsSpace(Peek())) ++m_nPos;
    }

    bool ScanString() {
        ++m_nPos;  // the opening quote
        while (!AtEnd()) {
            const char c = m_text[m_nPos++];
            if (c == '"') return true;
            // Where char is signed, bytes from 0x80 up are negative; without the cast they would
            // count as below 0x20 and be refused.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') continue;
            if (AtEnd()) return false;
            const char e = m_text[m_nPos++];
            if (e == 'u') {
                for (int i = 0; i < 4; ++i) {
                    if (AtEnd() || !IsHex(m_text[m_nPos++])) return false;
                }
            } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                       e != 'r' && e != 't') {
                return false;
            }
        }
        return false;
    }

    // Needs a character at the position. A leading zero ends the integer part: of 01 only the 0 is
    // taken, and the caller then fails on the 1.
    bool ScanNumber() {
        if (Peek() == '-') Skip();
        if (AtEnd() || !IsDigit(Peek())) return false;
        if (Peek() == '0') {
            Skip();
        } else {
            SkipDigits();
        }
        if (!AtEnd() && Peek() == '.') {
            Skip();
            if (AtEnd() || !IsDigit(Peek())) return false;
            SkipDigits();
        }
        if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
            Skip();
            if (!AtEnd() && (Peek() == '+' || Peek() == '-')) Skip();
            if (AtEnd() || !IsDigit(Peek())) return false;
            SkipDigits();
        }
        return true;
    }

    bool ScanLiteral() {
        for (std::string_view word : {"true", "false", "null"}) {
            // A longer word passes here too: nullx leaves the x, which the caller refuses after a
            // complete value.
            if (m_text.substr(m_nPos, word.size()) == word) {
                m_nPos += word.size();
                return true;
            }
        }
        return false;
    }

    // A string, number or literal; false for anything else (containers included).
    bool ScanScalar() {
        const char c = Peek();
        if (c == '"') return ScanString();
        if (c == '-' || IsDigit(c)) return ScanNumber();
        return ScanLiteral();
    }

  private:
    void SkipDigits() {
        while (!AtEnd() && IsDigit(Peek())) ++m_nPos;
    }

    std::string_view m_text;
    size_t m_nPos = 0;
};

}  // namespace

bool IsOneJsonValue(std::string_view text) {
    CScanner scan(text);
    // The open containers, innermost last: '{' or '['.
    std::vector<char> open;
    // What may come next: a value (or, right after '[', the closing bracket), a member name
    // (or, right after '{', the closing brace), or what follows a complete value.
    enum { kValue, kValueOrEnd, kName, kNameOrEnd, kAfterValue } expect = kValue;
    for (;;) {
        scan.SkipSpace();
        // Tested before the end of text below: with a finished value and nothing open the end
        // means success, anywhere else a value cut short.
        if (expect == kAfterValue && open.empty()) return scan.AtEnd();
        if (scan.AtEnd()) return false;
        const char c = scan.Peek();
        switch (expect) {
            case kValueOrEnd:
            case kValue:
                if (expect == kValueOrEnd && c == ']') {
                    scan.Skip();
                    open.pop_back();
                    expect = kAfterValue;
                } else if (c == '{' || c == '[') {
                    scan.Skip();
                    open.push_back(c);
                    expect = c == '{' ? kNameOrEnd : kValueOrEnd;
                } else {
                    if (!scan.ScanScalar()) return false;
                    expect = kAfterValue;
                }
                break;
            case kNameOrEnd:
            case kName:
                if (expect == kNameOrEnd && c == '}') {
                    scan.Skip();
                    open.pop_back();
                    expect = kAfterValue;
                    break;
                }
                if (c != '"' || !scan.ScanString()) return false;
                scan.SkipSpace();
                if (scan.AtEnd() || scan.Peek() != ':') return false;
                scan.Skip();
                expect = kValue;
                break;
            case kAfterValue:
                scan.Skip();
                if (c == ',') {
                    // open is not empty here, or the loop would have returned above. A comma rules
                    // out the closing bracket, so [1,] fails when ] is scanned as a scalar.
                    expect = open.back() == '{' ? kName : kValue;
                } else if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
                    // expect stays kAfterValue, since the closed container is itself a complete
                    // value: in [[]] the first ] is taken under kValueOrEnd and the second here.
                    open.pop_back();
                } else {
                    return false;
                }
                break;
        }
    }
}
