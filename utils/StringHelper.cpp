#include "utils/StringHelper.h"

#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <locale>
#include <sstream>

namespace {

const char kRed[] = "\x1b[1;31;40m";
const char kCyan[] = "\x1b[1;36;40m";
const char kReset[] = "\x1b[0m";

bool isErrorLevel(int level) {
    return level == 0x40 || level == 0x80;
}

// Locale-independent, so configuration values compare the same everywhere.
char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string StringHelper::colorBegin(int level) {
    if (isErrorLevel(level)) {
        return kRed;
    }
    if (level == 0x08) {
        return kCyan;
    }
    return std::string();
}

std::string StringHelper::colorEnd(int level) {
    if (isErrorLevel(level) || level == 0x08) {
        return kReset;
    }
    return std::string();
}

std::string StringHelper::alignLeft(const std::string& text, unsigned long width) {
    if (text.size() >= width) {
        return text;
    }
    return text + std::string(width - text.size(), ' ');
}

std::string StringHelper::alignRight(const std::string& text, unsigned long width) {
    if (text.size() >= width) {
        return text;
    }
    return std::string(width - text.size(), ' ') + text;
}

std::string StringHelper::fixed2(double value) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(2) << value;
    return out.str();
}

std::string StringHelper::alignLeft(const char* text, unsigned long width) {
    return text == nullptr ? std::string() : alignLeft(std::string(text), width);
}

std::string StringHelper::alignRight(const char* text, unsigned long width) {
    return text == nullptr ? std::string() : alignRight(std::string(text), width);
}

std::string StringHelper::shortenText(const std::string& text, unsigned long width) {
    if (text.size() <= width) {
        return text;
    }
    // Example: width 10 on a 20-character text gives half = (10 - 3) / 2 = 3, so the first 3
    // characters, "..." and the last 3: 9 characters, since an odd width - 3 rounds down. A width
    // of 7 or less is simply cut.
    if (width > 7) {
        const unsigned long half = (width - 3) / 2;
        return text.substr(0, half) + "..." + text.substr(text.size() - half);
    }
    return text.substr(0, width);
}

namespace {

const char kHexDigits[] = "0123456789abcdef";

// High nibble first, always two lowercase digits: byte 0x1b gives "\x1b".
void appendByteEscape(std::string& out, unsigned char c) {
    out += "\\x";
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xf];
}

// Always four hex digits; every code point passed here is one that unicodeBreakOrControl accepts,
// so none exceeds U+2029.
void appendCodePointEscape(std::string& out, uint32_t codePoint) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHexDigits[(codePoint >> shift) & 0xf];
    }
}

// The length of the well-formed UTF-8 sequence at `at` (2 to 4) and its code
// point, or 0 when the bytes there are not one.
size_t utf8Sequence(const std::string& text, size_t at, uint32_t* codePoint) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    uint32_t value = 0;
    uint32_t least = 0;
    // 0xc0 and 0xc1 are left out because they could only begin an overlong two-byte form, and
    // leads from 0xf5 up would give values beyond U+10FFFF.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
        least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
        least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    // Rejects a sequence cut short by the end of the text; the caller keeps at below size, so the
    // subtraction cannot wrap.
    if (text.size() - at < length) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xc0) != 0x80) {
            return 0;
        }
        // Example: E2 80 A8 gives 0x2, then 0x2 << 6 | 0x00 = 0x80, then 0x80 << 6 | 0x28 =
        // 0x2028, the line separator.
        value = (value << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and values beyond the last plane are no
    // characters.
    if (value < least || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff) {
        return 0;
    }
    *codePoint = value;
    return length;
}

// Characters that readers decoding UTF-8 take for a line break or a control:
// the C1 controls (NEL among them) and the line and paragraph separators.
bool unicodeBreakOrControl(uint32_t codePoint) {
    return (codePoint >= 0x80 && codePoint <= 0x9f) || codePoint == 0x2028 || codePoint == 0x2029;
}

}  // namespace

std::string StringHelper::loggable(const std::string& text) {
    auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '\\'; };
    // Text of printable ASCII without a backslash needs no escaping and is returned as it is.
    if (std::all_of(text.begin(), text.end(), plain)) {
        return text;
    }
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t step = 1;
        if (plain(c)) {
            out += static_cast<char>(c);
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x80) {
            appendByteEscape(out, c);
        } else {
            uint32_t codePoint = 0;
            // A byte that starts no well-formed sequence is escaped alone and the scan resumes at
            // the next byte, so any continuation bytes after it are each escaped in turn.
            step = utf8Sequence(text, i, &codePoint);
            if (step == 0) {
                appendByteEscape(out, c);
                step = 1;
            } else if (unicodeBreakOrControl(codePoint)) {
                appendCodePointEscape(out, codePoint);
            } else {
                out.append(text, i, step);
            }
        }
        i += step;
    }
    return out;
}

bool StringHelper::equalIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::string::size_type i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

void StringHelper::primeNarrowCache() noexcept {
    // The lambda runs once, guarded by the static's initialisation; narrowing each of the 256 char
    // values fills the facet's cache. A failure is swallowed, since the function is noexcept, and
    // no later call retries it.
    static const bool primed = [] {
        try {
            const auto& facet = std::use_facet<std::ctype<char>>(std::locale());
            for (int c = 0; c < 256; ++c) {
                facet.narrow(static_cast<char>(c), 0);
            }
        } catch (...) {
            return false;
        }
        return true;
    }();
    (void)primed;
}
