#include "utils/ErrorWithException.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace {

std::string reportOf(const std::string& message, const char* file, int line, int error) {
    testing::internal::CaptureStderr();
    try {
        errorWithException(message, file, line, error, false);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), message.c_str());
    }
    return testing::internal::GetCapturedStderr();
}

TEST(ErrorWithExceptionTest, ThrowsTheMessage) {
    EXPECT_THROW(errorWithException("bad socket", "a.cpp", 1, 0, false), std::runtime_error);
}

TEST(ErrorWithExceptionTest, ReportLines) {
    reportOf("warm-up", "w.cpp", 1, 0);  // the first call may also warn
    struct Case {
        int error;
        std::string expected;
    };
    const Case cases[] = {
        {0, "error at conn.cpp:42\n\tcannot bind\n"},
        {13, "error at conn.cpp:42\n\tcannot bind\n\t(13) " + std::string(std::strerror(13)) + "\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reportOf("cannot bind", "conn.cpp", 42, c.error), c.expected) << c.error;
    }
}

TEST(ErrorWithExceptionTest, ReportShowsNoBuildDirectories) {
    for (const char* file : {"/home/builder/src/utils/conn.cpp", "utils/conn.cpp", "conn.cpp"}) {
        EXPECT_EQ(reportOf("cannot bind", file, 42, 0), "error at conn.cpp:42\n\tcannot bind\n") << file;
    }
}

// The client library lives in the application's process: without the
// program's consent the handler stays the application's and nothing warns.
TEST(ErrorWithExceptionDeathTest, LeavesTerminateHandlerAloneUnlessEnabled) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::terminate_handler before = std::get_terminate();
            try {
                errorWithException("one", "f.cpp", 1, 0, false);
            } catch (const std::runtime_error&) {
            }
            std::exit(std::get_terminate() == before ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^error at f.cpp:1\n\tone\n$");
}

void programHandler() {
    std::abort();
}

// Needs a process where errorWithException was never called: the threadsafe
// style runs the statement in a freshly started copy of this program. The
// runtime's own handler is replaced silently (the backtrace handler still
// calls it); one the program installed is worth one warning.
TEST(ErrorWithExceptionDeathTest, FirstCallWarnsOnlyAboutAHandlerTheProgramInstalled) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        bool programHandler;
        const char* expected;
    };
    const Case cases[] = {
        {false, "^error at f.cpp:1\n\tone\nerror at f.cpp:1\n\ttwo\n$"},
        {true,
         "^WARNING: errorWithException\\(\\) replacing existing terminate_handler\nerror at f.cpp:1\n\tone\n"
         "error at f.cpp:1\n\ttwo\n$"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                if (c.programHandler)
                    std::set_terminate(programHandler);
                enableErrorTerminateHandler();
                for (const char* message : {"one", "two"}) {
                    try {
                        errorWithException(message, "f.cpp", 1, 0, false);
                    } catch (const std::runtime_error&) {
                    }
                }
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), c.expected)
            << c.programHandler;
    }
}

// The socket layer's callers read errno after the throw for their own line,
// also when the report itself could not be written (here: a full device).
TEST(ErrorWithExceptionTest, LeavesErrnoAsTheCallerSetIt) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const int savedStderr = dup(STDERR_FILENO);
    ASSERT_GE(savedStderr, 0);
    dup2(full, STDERR_FILENO);
    std::vector<int> seen;
    for (int value : {0, EPIPE}) {
        errno = value;
        try {
            errorWithException("gone", "g.cpp", 1, value, false);
        } catch (const std::runtime_error&) {
            seen.push_back(errno);
        }
    }
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);
    close(full);
    std::cerr.clear();
    EXPECT_EQ(std::vector<int>({0, EPIPE}), seen);
}

TEST(ErrorWithExceptionDeathTest, CrashFlagAborts) {
    EXPECT_DEATH(errorWithException("fatal socket", "c.cpp", 7, 0, true), "error at c.cpp:7\n\tfatal socket");
}

TEST(ErrorWithExceptionDeathTest, TerminateHandlerPrintsFrames) {
    EXPECT_DEATH(
        {
            enableErrorTerminateHandler();
            try {
                errorWithException("x", "t.cpp", 1, 0, false);
            } catch (const std::exception&) {
            }
            std::terminate();
        },
        "\\[0x[0-9a-f]+\\]");
}

}  // namespace
