// Text helpers shared by the logger, the status tables and the settings readers.
#pragma once

#include <boost/format.hpp>

#include <exception>
#include <string>

// Static helper group; stateless, every function is thread-safe.
class StringHelper {
public:
    // printf-style formatting through Boost.Format ("%d", "%lu", "%s", "%p",
    // "%.2f", "%%"); any printable value type is accepted. Never throws: a bad
    // format (malformed, too few or too many values) gives the format text
    // followed by "[BoostError: <reason>]". A null format gives "".
    template <typename... Args>
    static std::string format(const char* fmt, const Args&... args) noexcept {
        if (fmt == nullptr) {
            return std::string();
        }
        primeNarrowCache();
        try {
            try {
                boost::format f(fmt);
                return formatString(f, args...);
            } catch (const std::exception& e) {
                return std::string(fmt) + "[BoostError: " + e.what() + "]";
            } catch (...) {
                return std::string(fmt) + "[BoostError: unknown error]";
            }
        } catch (...) {
            // Only an allocation failure gets here.
            return std::string();
        }
    }

    // The format library narrows characters through the global locale's
    // ctype facet, which fills a lazy cache on first use of each character;
    // filling it once up front keeps threads that format at the same time
    // from writing that cache together. Fills it on the first call only.
    static void primeNarrowCache() noexcept;

    // Feeds the values in order into `format` and returns its text. Errors of
    // the format library pass to the caller as its exception.
    static std::string formatString(boost::format& format) { return format.str(); }

    template <typename T, typename... Rest>
    static std::string formatString(boost::format& format, const T& value, const Rest&... rest) {
        format % value;
        return formatString(format, rest...);
    }

    // Escape sequence that opens a log line of `level`: bold red for error and
    // fatal (0x40, 0x80), bold cyan for warn (0x08), empty otherwise.
    static std::string colorBegin(int level);
    // Reset escape for 0x08, 0x40 and 0x80; empty otherwise.
    static std::string colorEnd(int level);

    // The text padded with blanks to `width` (on the right for alignLeft, on
    // the left for alignRight). A text of `width` or more is returned whole;
    // a null text gives "".
    static std::string alignLeft(const char* text, unsigned long width);
    static std::string alignRight(const char* text, unsigned long width);
    static std::string alignLeft(const std::string& text, unsigned long width);
    static std::string alignRight(const std::string& text, unsigned long width);

    // The value in fixed notation with two decimals ("12.50"), as the
    // status tables show rates and temperatures.
    static std::string fixed2(double value);

    // The text itself when it fits in `width`; for a width above 7 its first
    // and last (width - 3) / 2 characters around "..."; else its first
    // `width` characters.
    static std::string shortenText(const std::string& text, unsigned long width);

    // The text as it may stand inside one log line: control characters
    // (below 0x20, and 0x7f) written as "\n", "\r", "\t" or "\xHH", the
    // C1 controls and the line and paragraph separators (U+0080 to U+009F,
    // U+2028, U+2029, in UTF-8) as "\uHHHH", bytes that are not well-formed
    // UTF-8 as "\xHH", and a backslash doubled, so text from a client can
    // neither start a line of its own, for a reader splitting on any Unicode
    // line break, nor pass for an escape. Other characters are kept as they
    // are.
    static std::string loggable(const std::string& text);

    // Byte-wise comparison after putting both texts to lower case (ASCII).
    static bool equalIgnoreCase(const std::string& a, const std::string& b);
};
