/*
 * Tests the logger's line layout ("[HH:MM:SS.dddd][tid]mark[file:line]" then context and message),
 * colour codes on terminals only, process, thread and scoped prefixes, the level mask and per-line
 * switch, and that lines which are off build no arguments. Further tests cover bad format strings,
 * lines from many threads at once, a standard output pipe nobody reads, and the logger outliving
 * other singletons at exit. Because Log::instance() is shared by the whole process, the fixture
 * restores the default mask and empty prefix and suffix around every test. capture goes through
 * gtest's stdout capture, captureOnTerminal through a pseudo-terminal.
 */
#include "utils/Log.h"

#include "utils/Singleton.h"
#include "utils/ThreadUtils.h"
#include "tests/common/UnreadPipe.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vexa::Log;

class LogTest : public ::testing::Test {
protected:
    // The mask and prefix belong to the process-wide logger, so a test that changes them must not
    // leak into the next.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        vexa::setLogLevel(vexa::kDefaultLogMask);
        Log::instance()->setPrefixAndSuffix("", "");
    }

    template <typename Fn>
    static std::string capture(Fn fn) {
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }

    // What `fn` logs while standard output is a terminal.
    template <typename Fn>
    static std::string captureOnTerminal(Fn fn) {
        // Opens a pseudo-terminal; its slave side is put in place of stdout so the logger writes
        // to a real terminal, and the output is read back from the master side.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return std::string();
        }
        const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        // Raw mode switches off output processing, so a "\n" arrives as written instead of "\r\n"
        // and the line endings can be compared exactly.
        termios raw{};
        ::tcgetattr(terminal, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(terminal, TCSANOW, &raw);
        // Flushing before swapping descriptors keeps text already buffered by stdio going to the
        // earlier destination.
        std::fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        ::dup2(terminal, STDOUT_FILENO);
        fn();
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        std::string out;
        char buffer[4096];
        pollfd readable{master, POLLIN, 0};
        // Reads until the text ends with a newline, each poll waiting up to 10 s; a time-out or a
        // failed read stops the loop with what arrived.
        while ((out.empty() || out.back() != '\n') && ::poll(&readable, 1, 10000) > 0) {
            const ssize_t n = ::read(master, buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
        ::close(terminal);
        ::close(master);
        return out;
    }

    static std::string tid() { return std::to_string(ThreadUtils::getThreadId()); }

    // "[HH:MM:SS.dddd]" at the start of `text`.
    static bool startsWithTimeStamp(const std::string& text) {
        // Each 'd' stands for any digit; every other character must match exactly.
        const std::string shape = "[dd:dd:dd.dddd]";
        if (text.size() < shape.size()) {
            return false;
        }
        for (size_t i = 0; i < shape.size(); ++i) {
            const bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
            if (!ok) {
                return false;
            }
        }
        return true;
    }
};

TEST_F(LogTest, LineFormat) {
    long line = 0;
    const std::string out = capture([&] {
        // The line number of the LOGA on the next line, which the file:line field must show.
        line = __LINE__ + 1;
        LOGA("SERVICE IS READY ...");
    });
    ASSERT_TRUE(startsWithTimeStamp(out)) << out;
    // The time stamp "[HH:MM:SS.dddd]" is 15 characters, so substr(15) starts at the thread id.
    EXPECT_EQ(out.substr(15), "[" + tid() + "]I[Log_test.cpp:" + std::to_string(line) + "] SERVICE IS READY ...\n");
}

// Colour codes only reach a terminal, never a file or pipe.
TEST_F(LogTest, MarksColoursContextPrefixSuffix) {
    struct Case {
        vexa::LogLevel level;
        const char* tag;
        const char* context;
        std::string begin;  // what precedes the time stamp on a terminal
        std::string mark;
        std::string end;  // what follows the message on a terminal
    };
    const Case cases[] = {
        {vexa::LOG_ERROR, "ERROR", nullptr, "\x1b[1;31;40m", "ERROR", "\x1b[0m"},
        {vexa::LOG_FATAL, "FATAL", nullptr, "\x1b[1;31;40m", "FATAL", "\x1b[0m"},
        {vexa::LOG_WARN, "WARN", "Obj", "\x1b[1;36;40m", "W", "\x1b[0m"},
        {vexa::LOG_INFO, "INFO", "Obj", "", "I", ""},
        {vexa::LOG_DEBUG, "DEBUG", nullptr, "", "D", ""},
    };
    vexa::setLogLevel(0xff);
    for (const Case& c : cases) {
        for (const bool terminal : {false, true}) {
            SCOPED_TRACE(std::string(c.tag) + (terminal ? " terminal" : " file"));
            auto logOne = [&] { VEXA_LOG(true, c.level, c.tag, c.context, "msg %d", 7); };
            const std::string out = terminal ? captureOnTerminal(logOne) : capture(logOne);
            // A context appears in brackets after the file:line field only when one is given.
            const std::string context = c.context == nullptr ? "" : std::string("[") + c.context + "]";
            const std::string head = (terminal ? c.begin : "") + "[";
            ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
            const std::string tail = "[" + tid() + "]" + c.mark + "[Log_test.cpp:";
            EXPECT_NE(out.find(tail), std::string::npos) << out;
            const std::string end = "]" + context + " msg 7" + (terminal ? c.end : "") + "\n";
            ASSERT_GE(out.size(), end.size());
            EXPECT_EQ(out.substr(out.size() - end.size()), end) << out;
        }
    }

    // The prefix comes before the time stamp and the suffix before the newline: "[client] [" and "
    // hello <<\n" are 10 characters each.
    Log::instance()->setPrefixAndSuffix("[client] ", " <<");
    const std::string out = capture([] { LOGI("hello"); });
    EXPECT_EQ(out.compare(0, 10, "[client] ["), 0) << out;
    EXPECT_EQ(out.substr(out.size() - 10), " hello <<\n") << out;
}

// Two clients in one process: each thread's lines carry its own client's
// prefix, not the last one set.
TEST_F(LogTest, ThreadPrefixBeatsProcessPrefix) {
    Log::instance()->setPrefixAndSuffix("[process] ", "");
    const std::string out = capture([] {
        std::thread a([] {
            Log::setThreadPrefix("[clientA] ");
            LOGI("from a");
        });
        a.join();
        {
            vexa::ScopedLogPrefix scope("[clientB] ");
            LOGI("from b");
            {
                vexa::ScopedLogPrefix inner("[clientC] ");
                LOGI("from c");
            }
            LOGI("b again");
        }
        LOGI("from main");
    });
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // Keeps the text up to the second '[' (the prefix) and from the last space: "[clientA]
        // [12:...] from a" becomes "[clientA]  a".
        lines.push_back(line.substr(0, line.find('[', 1)) + line.substr(line.rfind(' ')));
    }
    // Each ScopedLogPrefix restores the outer prefix when it ends, so "b again" carries clientB
    // again and the last line falls back to the process prefix.
    const std::vector<std::string> expected = {"[clientA]  a", "[clientB]  b", "[clientC]  c", "[clientB]  again",
                                               "[process]  main"};
    EXPECT_EQ(lines, expected) << out;
}

TEST_F(LogTest, MaskAndSwitchesAndValuesOfLinesThatAreOff) {
    struct Case {
        unsigned mask;
        bool enabled;
        vexa::LogLevel level;
        bool written;
    };
    const Case cases[] = {
        {0x00, true, vexa::LOG_ALWAYS, false},                                             // mask 0 silences everything
        {0x00, true, vexa::LOG_ERROR, false},    {0x04, false, vexa::LOG_ALWAYS, true},    // always: any non-zero mask
        {0x80, true, vexa::LOG_ALWAYS, true},    {0xff, false, vexa::LOG_PROCESS, false},  // switch off
        {0xff, true, vexa::LOG_PROCESS, true},   {0xff, false, vexa::LOG_FREQUENT, false},
        {0xef, true, vexa::LOG_FREQUENT, false},  // bit missing
        {0xcc, true, vexa::LOG_DEBUG, false},    {0xcc, true, vexa::LOG_INFO, true},
        {0xcc, true, vexa::LOG_WARN, true},      {0xcc, true, vexa::LOG_ERROR, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask=" << c.mask << " level=" << c.level << " enabled=" << c.enabled);
        vexa::setLogLevel(c.mask);
        // A line that is off builds none of its values (a costly dump costs
        // nothing); the switch is read once either way.
        int switchReads = 0;
        int valuesBuilt = 0;
        // Both lambdas count how often VEXA_LOG evaluates its switch and its arguments.
        auto enabled = [&] {
            ++switchReads;
            return c.enabled;
        };
        auto value = [&] {
            ++valuesBuilt;
            return std::string("v");
        };
        const std::string out = capture([&] { VEXA_LOG(enabled(), c.level, "TAG", nullptr, "m %s", value()); });
        EXPECT_EQ(!out.empty(), c.written) << out;
        EXPECT_EQ(c.written ? 1 : 0, valuesBuilt);
        EXPECT_EQ(1, switchReads);
        // isWritten must give the same verdict as the real write, for the same switch and level.
        EXPECT_EQ(Log::instance()->isWritten(c.enabled, c.level), c.written);
    }
}

TEST_F(LogTest, DefaultMaskSkipsDebug) {
    // The default mask is kDefaultLogMask, reset by the fixture.
    EXPECT_EQ(Log::instance()->getMask(), 0xccu);
    EXPECT_TRUE(capture([] { LOGD("hidden"); }).empty());
    EXPECT_TRUE(capture([] { LOGP(true, "hidden"); }).empty());
    EXPECT_TRUE(capture([] { LOGF(true, "hidden"); }).empty());
}

TEST_F(LogTest, BadFormatStillWritesLine) {
    const std::string out = capture([] { LOGE("Error: %d and %d", 1); });
    // With too few arguments the raw format is still written, followed by a bracketed error text,
    // and the line still ends.
    EXPECT_NE(out.find(" Error: %d and %d[BoostError: "), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 2), "]\n");

    const std::string percent = capture([] { LOGI("100%% sure"); });
    // "%%" is formatted as a single '%', so ordinary formatting still runs.
    EXPECT_NE(percent.find(" 100% sure\n"), std::string::npos) << percent;
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
    const int threads = 8;
    const int perThread = 200;
    const std::string out = capture([&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([t] {
                for (int i = 0; i < perThread; ++i) {
                    LOGI("thread %d line %d %s", t, i, std::string(40, 'x'));
                }
            });
        }
        for (std::thread& w : workers) {
            w.join();
        }
    });
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    std::set<std::string> seen;
    // The slice between "] thread " and the 40 'x' tail is unique per thread and index, so 1600
    // distinct slices in 1600 well-formed lines show that no line was split or merged with
    // another.
    const std::string tail(40, 'x');
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_TRUE(startsWithTimeStamp(line)) << line;
        const auto mark = line.find("]I[Log_test.cpp:");
        const auto message = line.find("] thread ");
        ASSERT_NE(mark, std::string::npos) << line;
        ASSERT_NE(message, std::string::npos) << line;
        ASSERT_EQ(line.compare(line.size() - tail.size(), tail.size(), tail), 0) << line;
        seen.insert(line.substr(message, line.size() - tail.size() - message));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * perThread));
    EXPECT_EQ(count, threads * perThread);
}

// A pipe nobody reads never stops a logging thread: lines that do not fit
// are dropped whole and counted, the pipe's shared description stays
// blocking, and once there is room a warning tells how many went. Whether
// that shorter warning still fits the pipe's last page depends on the
// lines' length, and so on the width of the thread id in each.
TEST(LogOutputTest, PipeNobodyReadsDropsLinesInsteadOfWaiting) {
    // The lambda runs in a child whose stdout is a pipe nobody reads; run.stalled tells whether it
    // waited on that pipe instead of finishing.
    const vexa_test::UnreadPipeRun run = vexa_test::runWithUnreadStdout(
        [] {
            // A pipe holds 64 KiB by default: these lines are several times that.
            for (int i = 0; i < 4000; ++i) {
                LOGI("line %d to a pipe nobody reads %s", i, std::string(60, 'x'));
            }
            const bool dropped = Log::instance()->getDroppedLineCount() > 0;
            // The pipe's description is shared with whoever else holds it, so the logger must not
            // leave it non-blocking.
            const bool blocking = (::fcntl(STDOUT_FILENO, F_GETFL) & O_NONBLOCK) == 0;
            ::_exit(dropped && blocking ? 0 : 1);
        },
        true);
    ASSERT_TRUE(run.started);
    ASSERT_FALSE(run.stalled) << "logging waited for a reader of its pipe";
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    // Drop warnings are skipped; every other line must be a whole line that ends in its 60 'x'.
    const std::regex dropWarning(R"(\[\d{2}:\d{2}:\d{2}\.\d{4}\]\[\d+\]W\[Log\.cpp:\d+\] )"
                                 R"(Warning: [1-9]\d* log lines were dropped: standard output was not being read\.)");
    std::istringstream lines(run.output);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, dropWarning)) {
            continue;
        }
        ++count;
        ASSERT_NE(std::string::npos, line.find("] line ")) << line;
        ASSERT_EQ(line.size() - 60, line.find(std::string(60, 'x'))) << line;
    }
    EXPECT_GT(count, 0);
    EXPECT_LT(count, 4000);
}

TEST(LogOutputTest, DroppedLinesAreToldOnceThereIsRoom) {
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    // A non-blocking read end lets the draining loops stop once the pipe is empty.
    ASSERT_EQ(0, ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK));
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    const unsigned long before = Log::instance()->getDroppedLineCount();
    // Logging stops at the first dropped line, so exactly one line is lost and the warning must
    // report 1.
    for (int i = 0; i < 4000 && Log::instance()->getDroppedLineCount() == before; ++i) {
        LOGI("filling %d %s", i, std::string(60, 'x'));
    }
    const unsigned long dropped = Log::instance()->getDroppedLineCount() - before;
    char buffer[4096];
    // Emptying the pipe makes room, so the next line can carry the pending warning before it.
    while (::read(pipeFds[0], buffer, sizeof(buffer)) > 0) {
    }
    LOGI("after the reader caught up");
    std::string out;
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
        out.append(buffer, static_cast<size_t>(n));
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_EQ(1u, dropped);
    EXPECT_NE(std::string::npos, out.find("W[Log.cpp:")) << out;
    EXPECT_NE(std::string::npos, out.find(" Warning: 1 log lines were dropped: standard output was not being read."))
        << out;
    EXPECT_NE(std::string::npos, out.find("] after the reader caught up\n")) << out;
}

// A singleton made before the logger logs from its destructor at exit.
struct LogsAtExit : vexa::Singleton<LogsAtExit> {
    ~LogsAtExit() { LOGA("destructor of an earlier singleton"); }
};

// Runs in a freshly started child, so the singleton is made before the logger.
TEST(LogLifetime, LoggerOutlivesOtherSingletonsAtExit) {
    // The threadsafe style starts the test binary afresh for the child, so LogsAtExit::instance()
    // runs before the logger is first used there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_EXIT matches what the child writes to stderr, hence the child's stdout is sent there
    // by dup2.
    EXPECT_EXIT(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            LogsAtExit::instance();
            LOGA("child running");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "child running\n.*destructor of an earlier singleton\n");
}

}  // namespace
