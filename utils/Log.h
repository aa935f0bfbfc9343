// Process-wide logger: one line per message on standard output.
#pragma once

#include "utils/LogOutput.h"
#include "utils/Singleton.h"
#include "utils/StringHelper.h"
#include "utils/ThreadAnnotations.h"

#include <atomic>
#include <string>

namespace vexa {

// Level bits of the log mask. Tags passed with them: "PROC", "DEBUG", "INFO",
// "WARN", "FREQ", "INFO" (always), "ERROR", "FATAL".
enum LogLevel : unsigned {
    LOG_PROCESS = 0x01,
    LOG_DEBUG = 0x02,
    LOG_INFO = 0x04,
    LOG_WARN = 0x08,
    LOG_FREQUENT = 0x10,
    LOG_ALWAYS = 0x20,  // written whenever the mask is not 0
    LOG_ERROR = 0x40,
    LOG_FATAL = 0x80,
};

// Mask in force until the configuration replaces it: info, warn, error, fatal.
constexpr unsigned kDefaultLogMask = 0xcc;

// The logger. Reach it with Singleton<Log>::instance() (or Log::instance());
// it is created on first use and never destroyed, so other singletons may
// log from their destructors at exit. All members are thread-safe.
class Log : public Singleton<Log> {
public:
    // Writes one line when the mask is not 0 and either `level` is
    // LOG_ALWAYS or `enabled` is true and the mask has `level`'s bit:
    //   <colour><prefix>[HH:MM:SS.dddd][tid]<mark>[file:line][context] <message><suffix><reset>
    // <mark> is the first character of `tag` below LOG_ERROR, the whole tag
    // from LOG_ERROR up. A null `context` writes no brackets. The message is
    // StringHelper::format(format, values...): a bad format never throws.
    // Colour codes only when standard output is a terminal; <prefix> is the
    // thread's own prefix when it has one.
    // Each line is written whole and flushed. `function` is accepted, not
    // printed. Nothing is returned; a failed write is ignored. Never waits
    // for a reader of standard output: a line that a pipe or socket cannot
    // take at once is dropped and counted (see LogOutput), and the next line
    // that gets through is preceded by a warning with the number dropped.
    template <typename... Args>
    void doLog(bool enabled, LogLevel level, const char* tag, const char* file, const char* function, long line,
               const char* context, const char* format, const Args&... values) {
        (void)function;
        if (!isWritten(enabled, level)) {
            return;
        }
        // Formatted before the output lock: a value whose printing logs must
        // not deadlock.
        writeLine(level, tag, file, line, context, StringHelper::format(format, values...));
    }

    // True when a message of `level` with `enabled` would be written now.
    bool isWritten(bool enabled, LogLevel level) const;

    // Replaces the mask; 0 silences every line, LOG_ALWAYS included.
    void setMask(unsigned mask);
    unsigned getMask() const;

    // Replaces line prefix and suffix together: no line carries one new and
    // one old.
    void setPrefixAndSuffix(const std::string& prefix, const std::string& suffix);

    // Gives the calling thread a prefix of its own, used in place of the
    // process-wide one until cleared: a client library's threads carry their
    // client's name while other clients in the same process carry theirs.
    static void setThreadPrefix(const std::string& prefix);
    static void clearThreadPrefix();

    // Lines dropped so far because standard output could not take them.
    unsigned long getDroppedLineCount() const;

private:
    friend class Singleton<Log>;
    Log() = default;
    virtual ~Log() = default;

    void writeLine(LogLevel level, const char* tag, const char* file, long line, const char* context,
                   const std::string& message);
    std::string buildLine(LogLevel level, const char* tag, const char* file, long line, const char* context,
                          const std::string& message) REQUIRES(mutex_);

    // Read without the lock (checked before each line).
    std::atomic<unsigned> mask_{kDefaultLogMask};

    // Serialises writing of lines and changes of prefix and suffix.
    Mutex mutex_;
    std::string prefix_ GUARDED_BY(mutex_);
    std::string suffix_ GUARDED_BY(mutex_);
    LogOutput output_ GUARDED_BY(mutex_);
    // Dropped lines not yet told in a warning line.
    unsigned long untoldDrops_ GUARDED_BY(mutex_) = 0;
    std::atomic<unsigned long> droppedLines_{0};
};

// Sets the calling thread's prefix for the scope and restores the previous
// one after, for a call made on a thread that is not the client's own.
class ScopedLogPrefix {
public:
    explicit ScopedLogPrefix(const std::string& prefix);
    ~ScopedLogPrefix();
    ScopedLogPrefix(const ScopedLogPrefix&) = delete;
    ScopedLogPrefix& operator=(const ScopedLogPrefix&) = delete;

private:
    std::string previous_;
    bool previousSet_;
};

// Never destroyed (see Log).
template <>
Log* Singleton<Log>::instance();

// Sets the process-wide log mask.
void setLogLevel(unsigned mask);

}  // namespace vexa

// Logging macros: printf-style format and values (Boost.Format underneath).
// VEXA_LOG(enabled, level, tag, context, fmt, ...) names an object in the line.
// `enabled` and `level` are evaluated once; the context, the format and the
// values only when the line is written, so a costly value (a dump) costs
// nothing while its line is off. A line whose component switch is off costs
// one test of that switch: the logger is not asked. A statement, not an
// expression.
#define VEXA_LOG(enabled, level, tag, context, ...)                                                             \
    do {                                                                                                        \
        const bool vexaLogEnabled_ = (enabled);                                                                 \
        const ::vexa::LogLevel vexaLogLevel_ = (level);                                                         \
        if (vexaLogEnabled_ || vexaLogLevel_ == ::vexa::LOG_ALWAYS) {                                           \
            ::vexa::Log* const vexaLog_ = ::vexa::Log::instance();                                              \
            if (vexaLog_->isWritten(vexaLogEnabled_, vexaLogLevel_)) {                                          \
                vexaLog_->doLog(vexaLogEnabled_, vexaLogLevel_, (tag), __FILE__, __func__, __LINE__, (context), \
                                __VA_ARGS__);                                                                   \
            }                                                                                                   \
        }                                                                                                       \
    } while (0)

// Process and frequent lines also need the emitting component's switch.
#define LOGP(enabled, ...) VEXA_LOG((enabled), ::vexa::LOG_PROCESS, "PROC", nullptr, __VA_ARGS__)
#define LOGF(enabled, ...) VEXA_LOG((enabled), ::vexa::LOG_FREQUENT, "FREQ", nullptr, __VA_ARGS__)
#define LOGD(...) VEXA_LOG(true, ::vexa::LOG_DEBUG, "DEBUG", nullptr, __VA_ARGS__)
#define LOGI(...) VEXA_LOG(true, ::vexa::LOG_INFO, "INFO", nullptr, __VA_ARGS__)
#define LOGW(...) VEXA_LOG(true, ::vexa::LOG_WARN, "WARN", nullptr, __VA_ARGS__)
#define LOGA(...) VEXA_LOG(true, ::vexa::LOG_ALWAYS, "INFO", nullptr, __VA_ARGS__)
#define LOGE(...) VEXA_LOG(true, ::vexa::LOG_ERROR, "ERROR", nullptr, __VA_ARGS__)
#define LOGFATAL(...) VEXA_LOG(true, ::vexa::LOG_FATAL, "FATAL", nullptr, __VA_ARGS__)
