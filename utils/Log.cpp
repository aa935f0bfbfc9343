/*
 * Implements the process-wide logger. The Log singleton is created before main and never freed;
 * isWritten filters by an atomic mask without locking, and writeLine builds and writes each line
 * under one mutex. Each thread may carry its own prefix in thread-local storage, which buildLine
 * prefers over the shared one and which ScopedLogPrefix sets and restores. Lines the output
 * refuses are counted, and the next line written is preceded by a notice giving the count.
 */
#include "utils/Log.h"

#include "utils/ThreadUtils.h"
#include "utils/TimeHelper.h"

#include <cstring>

namespace vexa {

namespace {

// Last path component, as the source position of a line shows it.
const char* baseName(const char* path) {
    // A null file gives an empty name rather than a crash. A path without '/' is returned whole,
    // and "a/b/Log.cpp" gives "Log.cpp".
    if (path == nullptr) {
        return "";
    }
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// A client's own prefix on the threads that work for it; several clients
// share one process, so a process-wide prefix would name the wrong one.
thread_local std::string t_prefix;
// The flag is kept apart from the string, so an empty prefix set on purpose still replaces the
// process-wide one.
thread_local bool t_prefixSet = false;

bool threadPrefixSet() {
    return t_prefixSet;
}
const std::string& threadPrefix() {
    return t_prefix;
}

std::string levelMark(LogLevel level, const char* tag) {
    if (tag == nullptr || *tag == '\0') {
        return std::string();
    }
    // Example: LOG_WARN with "WARN" gives "W", and LOG_ERROR with "ERROR" gives "ERROR". A null or
    // empty tag gives nothing, and no brackets are added.
    return level >= LOG_ERROR ? std::string(tag) : std::string(1, tag[0]);
}

}  // namespace

template <>
Log* Singleton<Log>::instance() {
    // Leaked on purpose: singletons destroyed at exit still log.
    static Log* const log = new Log;
    return log;
}

namespace {
// The logger and its output exist before main: the descriptors a process
// holds do not change with its first log line.
[[maybe_unused]] Log* const kLogAtStart = Singleton<Log>::instance();
}  // namespace

bool Log::isWritten(bool enabled, LogLevel level) const {
    // Relaxed ordering: the mask guards no other data, so a change only has to show up on later
    // lines.
    const unsigned mask = mask_.load(std::memory_order_relaxed);
    // A zero mask silences everything, LOG_ALWAYS too. With the default 0xcc, LOG_INFO (0x04) is
    // written and LOG_DEBUG (0x02) is not, while LOG_ALWAYS (0x20) is written even though its bit
    // is not in the mask.
    if (mask == 0) {
        return false;
    }
    return level == LOG_ALWAYS || (enabled && (mask & level) != 0);
}

void Log::setMask(unsigned mask) {
    mask_.store(mask, std::memory_order_relaxed);
}

unsigned Log::getMask() const {
    return mask_.load(std::memory_order_relaxed);
}

void Log::setPrefixAndSuffix(const std::string& prefix, const std::string& suffix) {
    MutexLock lock(mutex_);
    prefix_ = prefix;
    suffix_ = suffix;
}

void Log::setThreadPrefix(const std::string& prefix) {
    t_prefix = prefix;
    t_prefixSet = true;
}

void Log::clearThreadPrefix() {
    t_prefix.clear();
    t_prefixSet = false;
}

// Both the text and the set flag are saved, so leaving the scope restores an unset prefix as unset
// rather than as an empty one.
ScopedLogPrefix::ScopedLogPrefix(const std::string& prefix) : previous_(t_prefix), previousSet_(t_prefixSet) {
    Log::setThreadPrefix(prefix);
}

ScopedLogPrefix::~ScopedLogPrefix() {
    t_prefix = previous_;
    t_prefixSet = previousSet_;
}

unsigned long Log::getDroppedLineCount() const {
    return droppedLines_.load(std::memory_order_relaxed);
}

std::string Log::buildLine(LogLevel level, const char* tag, const char* file, long line, const char* context,
                           const std::string& message) {
    // Colour depends on whether the output is a terminal, which is checked for each line.
    const bool colour = output_.isTerminal();
    std::string text;
    // 96 characters are reserved beyond the message for the decorations around it.
    text.reserve(message.size() + 96);
    if (colour) {
        text += StringHelper::colorBegin(level);
    }
    text += threadPrefixSet() ? threadPrefix() : prefix_;
    text += "[" + TimeHelper::getCurrentTime() + "]";
    text += "[" + std::to_string(ThreadUtils::getThreadId()) + "]";
    text += levelMark(level, tag);
    text += "[" + std::string(baseName(file)) + ":" + std::to_string(line) + "]";
    if (context != nullptr) {
        text += "[" + std::string(context) + "]";
    }
    text += " ";
    text += message;
    // The suffix goes inside the colour codes, before the newline.
    text += suffix_;
    if (colour) {
        text += StringHelper::colorEnd(level);
    }
    text += "\n";
    return text;
}

void Log::writeLine(LogLevel level, const char* tag, const char* file, long line, const char* context,
                    const std::string& message) {
    MutexLock lock(mutex_);
    // Dropped lines are announced before the next line. The count is cleared only if the notice
    // itself got out; otherwise it waits for a later line.
    if (untoldDrops_ > 0) {
        const std::string notice = buildLine(LOG_WARN, "WARN", __FILE__, __LINE__, nullptr,
                                             "Warning: " + std::to_string(untoldDrops_) +
                                                 " log lines were dropped: standard output was not being read.");
        if (output_.write(notice)) {
            untoldDrops_ = 0;
        }
    }
    // A failed line raises both counters: untoldDrops_ for the next notice, and droppedLines_ as
    // the running total that is read without the lock.
    if (!output_.write(buildLine(level, tag, file, line, context, message))) {
        ++untoldDrops_;
        droppedLines_.fetch_add(1, std::memory_order_relaxed);
    }
}

void setLogLevel(unsigned mask) {
    Log::instance()->setMask(mask);
}

}  // namespace vexa
