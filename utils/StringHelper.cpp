#include "utils/StringHelper.h"

#include <algorithm>
#include <locale>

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
    if (width > 7) {
        const unsigned long half = (width - 3) / 2;
        return text.substr(0, half) + "..." + text.substr(text.size() - half);
    }
    return text.substr(0, width);
}

std::string StringHelper::loggable(const std::string& text) {
    auto plain = [](unsigned char c) { return c >= 0x20 && c != 0x7f && c != '\\'; };
    if (std::all_of(text.begin(), text.end(), plain)) {
        return text;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 8);
    for (unsigned char c : text) {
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
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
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
