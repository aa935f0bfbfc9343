// Parsing of /proc figures and the memory line and package part.
#include <gtest/gtest.h>

#include <sstream>

#include "protocol/vexa_message.pb.h"
#include "service/src/MemoryInspector.h"

namespace vexa {
namespace {

// Each case pairs /proc/meminfo text with the byte count parseMemTotal must return: the MemTotal
// figure in kB times 1024, wherever its line sits. Text without a MemTotal line, or empty text,
// gives 0.
TEST(MemoryInspectorTest, MemTotalFromMeminfo) {
    struct Case {
        const char* text;
        long bytes;
    } cases[] = {
        {"MemTotal:        2048 kB\nMemFree: 1 kB\n", 2048L * 1024},
        {"MemFree:  10 kB\nMemTotal:   16 kB\n", 16L * 1024},
        {"MemFree:  10 kB\n", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        EXPECT_EQ(c.bytes, MemoryInspector::parseMemTotal(in)) << c.text;
    }
}

// parseStatm must fill pages with the first three numbers of a statm line and report success.
// Extra fields are ignored, as the seven-field case shows. Fewer than three fields, none, or
// non-numeric fields give false.
TEST(MemoryInspectorTest, StatmNeedsThreeFields) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"300 200 100 5 0 20 0\n", true}, {"300 200\n", false}, {"", false}, {"x y z", false}};
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        long pages[3] = {0, 0, 0};
        EXPECT_EQ(c.ok, MemoryInspector::parseStatm(in, pages)) << c.text;
        if (c.ok) {
            EXPECT_EQ(300, pages[0]);
            EXPECT_EQ(200, pages[1]);
            EXPECT_EQ(100, pages[2]);
        }
    }
}

// Worked numbers: 300, 200 and 100 pages of 4096 bytes are 1228800, 819200 and 409600 bytes, which
// are 1200, 800 and 400 KiB. The total of 2097152 bytes is 2048 KiB.
TEST(MemoryInspectorTest, LineInKibAndPackageInMib) {
    const long page = 4096;
    const long total = 2048L * 1024;
    EXPECT_EQ("Service Memory Status (KB): VIRT = 1200, RES = 800, SHR = 400, TOTAL = 2048",
              MemoryInspector::statusLine(300 * page, 200 * page, 100 * page, total));
    InfoPackage package;
    MemoryInspector::setMemory(&package, 300 * page, 200 * page, 100 * page, total);
    // The same figures in MiB are truncated: 1228800 bytes is about 1.17 MiB and gives 1, and
    // 819200 bytes is about 0.78 MiB and gives 0.
    EXPECT_EQ(1u, package.memory().virtual_mib());
    EXPECT_EQ(0u, package.memory().resident_mib());
    EXPECT_EQ(0u, package.memory().shared_mib());
    EXPECT_EQ(2u, package.memory().total_mib());
    // 2097152 - 1024 bytes is just under 2 MiB and gives 1, so the division rounds down and not to
    // the nearest value.
    MemoryInspector::setMemory(&package, 0, 0, 0, total - 1024);
    EXPECT_EQ(1u, package.memory().total_mib());
}

// Both figures come from the running system, so only a positive value can be checked.
TEST(MemoryInspectorTest, OwnProcessFigures) {
    EXPECT_GT(MemoryInspector::getMemorySize(), 0);
    EXPECT_GT(MemoryInspector::getPageSize(), 0);
}

}  // namespace
}  // namespace vexa
