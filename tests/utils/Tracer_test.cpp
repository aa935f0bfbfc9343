#include "utils/Tracer.h"

#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"
#include "tests/utils/support/TempCwdSuite.h"
#include "utils/ThreadUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char kFramesHeader[] = "name,start_tsc.RDTSC,end_tsc";
const char kTasksHeader[] = "name,start_tsc.RDTSC,end_tsc,pid,tid";

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');) {
        out.push_back(field);
    }
    return out;
}

// Each test points TMPDIR at its own directory and leaves the tracer off.
// The writer thread records itself in the process's thread record file.
class TracerTest : public vexa_test::TempCwdSuite {
protected:
    void SetUp() override {
        std::string sub = dir_.file("frame-dir");  // "frame" in the directory must not matter
        ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
        tmp_ = sub;
        // The record file stays where the process's first record put it:
        // make that before TMPDIR points into a directory this test removes.
        ThreadUtils::saveThreadInfo("TracerTest");
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        std::string suffix = "-hostname-" + ThreadUtils::getHostname() + ".csv";
        std::string prefix = tmp_ + "/vexa-" + std::to_string(::getpid()) + "-";
        frames_ = prefix + "frames" + suffix;
        tasks_ = prefix + "tasks" + suffix;
    }
    void TearDown() override {
        disableTracer();
        ::unsetenv("TMPDIR");
    }

    vexa_test::TempDir dir_;
    std::string tmp_;
    std::string frames_;
    std::string tasks_;
};

TEST_F(TracerTest, OffDoesNothing) {
    EXPECT_EQ(TraceBeginCsv("span"), 0u);
    TraceEndCsv(0);
    EXPECT_NE(::access(frames_.c_str(), F_OK), 0);
}

TEST_F(TracerTest, SpansBecomeRowsInBothFiles) {
    ASSERT_TRUE(enableTracer());
    unsigned long first = TraceBeginCsv("first");
    EXPECT_EQ(first, 0u);
    TraceEndCsv(first);
    EXPECT_EQ(TraceBeginCsv("reused"), 0u);  // the pooled span keeps its id
    unsigned long other = TraceBeginCsv("other");
    EXPECT_NE(other, 0u);
    TraceEndCsv(other);  // closed in reverse order: rows in closing order
    TraceEndCsv(0);
    for (int i = 0; i < 10; ++i) {
        TraceEndCsv(TraceBeginCsv(("task_" + std::to_string(i)).c_str()));
    }
    TraceEndCsv(12345);  // unknown: error lines, no row
    disableTracer();     // writes what is buffered

    std::vector<std::string> frameRows = vexa_test::splitLines(vexa_test::readFile(frames_));
    std::vector<std::string> taskRows = vexa_test::splitLines(vexa_test::readFile(tasks_));
    ASSERT_EQ(frameRows.size(), 14u);
    ASSERT_EQ(taskRows.size(), 14u);
    EXPECT_EQ(frameRows[0], kFramesHeader);
    EXPECT_EQ(taskRows[0], kTasksHeader);
    const char* expectedNames[] = {"first", "other", "reused"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fields(frameRows[i + 1])[0], expectedNames[i]);
        EXPECT_EQ(fields(taskRows[i + 1])[0], expectedNames[i]);
    }
    for (size_t i = 1; i < frameRows.size(); ++i) {
        std::vector<std::string> f = fields(frameRows[i]);
        std::vector<std::string> t = fields(taskRows[i]);
        ASSERT_EQ(f.size(), 3u);
        ASSERT_EQ(t.size(), 5u);
        EXPECT_LE(std::stoull(f[1]), std::stoull(f[2]));
        EXPECT_EQ(t[3], std::to_string(::getpid()));
        EXPECT_EQ(t[4], std::to_string(ThreadUtils::getThreadId()));
    }
}

TEST_F(TracerTest, WriterThreadFlushesWithoutStop) {
    ASSERT_TRUE(enableTracer());
    TraceEndCsv(TraceBeginCsv("periodic"));
    bool written = false;
    for (int i = 0; i < 1000 && !written; ++i) {  // a round comes every 2 s
        written = vexa_test::splitLines(vexa_test::readFile(tasks_)).size() == 2;
        ::usleep(10000);
    }
    EXPECT_TRUE(written);
    EXPECT_NE(vexa_test::readFile(ThreadUtils::getThreadInfoPath()).find("threadName=CsvObjWriter\n"),
              std::string::npos);
}

// Anything already at a file's path keeps the tracer off and is left alone.
TEST_F(TracerTest, ExistingEntriesAreRefused) {
    struct Case {
        const char* label;
        bool symlinkFrames;
        bool plantTasks;
    };
    const Case cases[] = {{"frames_file", false, false}, {"frames_symlink", true, false}, {"tasks_file", false, true}};
    for (const Case& c : cases) {
        std::string target = dir_.write("target", "keep");
        std::string planted = c.plantTasks ? tasks_ : frames_;
        if (c.symlinkFrames) {
            ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
        } else {
            std::ofstream(planted) << "keep";
        }
        EXPECT_FALSE(enableTracer()) << c.label;
        EXPECT_EQ(TraceBeginCsv("x"), 0u) << c.label;
        EXPECT_EQ(vexa_test::readFile(planted), "keep") << c.label;
        EXPECT_EQ(vexa_test::readFile(target), "keep") << c.label;
        std::string other = c.plantTasks ? frames_ : tasks_;
        EXPECT_NE(::access(other.c_str(), F_OK), 0) << c.label;  // nothing left behind
        ::unlink(planted.c_str());
    }
}

TEST_F(TracerTest, BadTemporaryDirectoryKeepsTracerOff) {
    ::setenv("TMPDIR", dir_.file("missing").c_str(), 1);
    EXPECT_FALSE(enableTracer());
    EXPECT_EQ(TraceBeginCsv("x"), 0u);
}

}  // namespace
