/*
 * Tests FileHelper's file checks, reads, creation and appends, and CommonHelper's environment
 * lookups, against real files, directories and symlinks made inside a per-test vexa_test::TempDir.
 * Symlinks recur because the tests pin down that exist follows links, while createNewFile and
 * appendToFile refuse them. TmpDirEnv swaps TMPDIR for one scope so getTempDirectoryPath can be
 * aimed at a link or a missing directory, then puts the environment back. Failure cases use
 * sentinel values to prove that outputs are left untouched.
 */
#include "utils/CommonHelper.h"
#include "utils/FileHelper.h"

#include "tests/common/TempDir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(FileHelperTest, Exist) {
    vexa_test::TempDir dir;
    std::string file = dir.write("f", "x");
    std::string dangling = dir.file("dangling");
    // The link's target is never created, so exist has to follow the link: a dangling link counts
    // as absent even though the link entry itself is on disk.
    ASSERT_EQ(::symlink(dir.file("nothing").c_str(), dangling.c_str()), 0);
    struct Case {
        const char* label;
        std::string path;
        bool expected;
    };
    const Case cases[] = {{"file", file, true},
                          {"directory", dir.path(), true},
                          {"dangling_link", dangling, false},
                          {"missing", dir.file("missing"), false},
                          {"empty", "", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(FileHelper::exist(c.path), c.expected) << c.label;
        // The std::string and const char* overloads must agree on every row; the null pointer,
        // which only the second overload can take, is checked separately afterwards.
        EXPECT_EQ(FileHelper::exist(c.path.c_str()), c.expected) << c.label;
    }
    EXPECT_FALSE(FileHelper::exist(static_cast<const char*>(nullptr)));
}

TEST(FileHelperTest, ReadFile) {
    vexa_test::TempDir dir;
    std::string content("bytes\0with nul", 14);
    std::string file = dir.write("f", content);
    unsigned long size = 0;
    char* data = FileHelper::readFile(file, &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, size), content);
    std::free(data);

    std::string empty = dir.write("empty", "");
    // The 99 makes sure readFile really writes 0 for an empty file, and it must still hand back a
    // non-null buffer that the caller frees.
    size = 99;
    data = FileHelper::readFile(empty, &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 0u);
    std::free(data);
}

TEST(FileHelperTest, ReadFileFailuresLeaveSizeUnchanged) {
    vexa_test::TempDir dir;
    struct Case {
        const char* label;
        std::string path;
    };
    const Case cases[] = {{"missing", dir.file("missing")}, {"directory", dir.path()}, {"empty_path", ""}};
    for (const Case& c : cases) {
        // The sentinel 7 checks that a failed read returns nullptr and leaves size alone, for a
        // missing file, a directory and an empty path alike.
        unsigned long size = 7;
        EXPECT_EQ(FileHelper::readFile(c.path, &size), nullptr) << c.label;
        EXPECT_EQ(size, 7u) << c.label;
    }
}

TEST(FileHelperTest, GetFileName) {
    EXPECT_EQ(FileHelper::getFileName("a/b/c.txt"), "c.txt");
    EXPECT_EQ(FileHelper::getFileName("c.txt"), "c.txt");
    // The trailing-slash case is compared with Boost's own filename() result, so getFileName must
    // match Boost's rule there.
    EXPECT_EQ(FileHelper::getFileName("/x/y/"), boost::filesystem::path("/x/y/").filename().string());
}

// Sets TMPDIR for its own lifetime. On destruction it restores the earlier value, or unsets the
// variable if there was none, so later tests see the original environment.
class TmpDirEnv {
public:
    explicit TmpDirEnv(const std::string& value) {
        const char* old = std::getenv("TMPDIR");
        hadOld_ = old != nullptr;
        // The getenv result is copied into old_ before setenv runs, because a later setenv may
        // invalidate the returned pointer. hadOld_ keeps "unset" apart from "set to empty".
        old_ = hadOld_ ? old : "";
        ::setenv("TMPDIR", value.c_str(), 1);
    }
    ~TmpDirEnv() {
        if (hadOld_) {
            ::setenv("TMPDIR", old_.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    bool hadOld_;
    std::string old_;
};

TEST(FileHelperTest, TempDirectoryIsCanonical) {
    vexa_test::TempDir dir;
    std::string real = dir.file("real");
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    std::string link = dir.file("link");
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    {
        TmpDirEnv env(link);
        // TMPDIR names a symlink, yet the expected value is the canonical real directory, so
        // getTempDirectoryPath must resolve links.
        EXPECT_EQ(FileHelper::getTempDirectoryPath(), boost::filesystem::canonical(real).string());
    }
    {
        TmpDirEnv env(dir.file("missing"));
        // A TMPDIR that does not exist must throw boost::filesystem::filesystem_error rather than
        // return the path.
        EXPECT_THROW(FileHelper::getTempDirectoryPath(), boost::filesystem::filesystem_error);
    }
}

TEST(FileHelperTest, CreateNewFileNeverReusesAnEntry) {
    vexa_test::TempDir dir;
    std::string target = dir.write("target", "keep");
    std::string link = dir.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    std::string fresh = dir.file("fresh");
    EXPECT_TRUE(FileHelper::createNewFile(fresh, 0600));
    EXPECT_FALSE(FileHelper::createNewFile(fresh, 0600));
    EXPECT_FALSE(FileHelper::createNewFile(link, 0600));
    EXPECT_FALSE(FileHelper::createNewFile(target, 0600));
    EXPECT_EQ(vexa_test::readFile(target), "keep");
}

TEST(FileHelperTest, AppendToFile) {
    vexa_test::TempDir dir;
    std::string file = dir.write("f", "a");
    // The return value is the number of bytes appended. Both a link to the same file and a missing
    // file give -1 and change nothing.
    EXPECT_EQ(FileHelper::appendToFile(file, "bc"), 2);
    EXPECT_EQ(vexa_test::readFile(file), "abc");
    std::string link = dir.file("link");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    EXPECT_EQ(FileHelper::appendToFile(link, "x"), -1);
    EXPECT_EQ(FileHelper::appendToFile(dir.file("missing"), "x"), -1);
    EXPECT_EQ(vexa_test::readFile(file), "abc");
}

TEST(CommonHelperTest, Environment) {
    ::setenv("VEXA_H2_TEST_VARIABLE", "value", 1);
    EXPECT_EQ(CommonHelper::getEnvironmentVariable("VEXA_H2_TEST_VARIABLE"), "value");
    ::unsetenv("VEXA_H2_TEST_VARIABLE");
    // An unset variable and a null name both give an empty string, not an exception.
    EXPECT_EQ(CommonHelper::getEnvironmentVariable("VEXA_H2_TEST_VARIABLE"), "");
    EXPECT_EQ(CommonHelper::getEnvironmentVariable(nullptr), "");

    ::unsetenv("VEXA_INSTALL_DIR");
    EXPECT_EQ(CommonHelper::getVexaInstallDir(), "");
    ::setenv("VEXA_INSTALL_DIR", "/opt/vexa", 1);
    EXPECT_EQ(CommonHelper::getVexaInstallDir(), "/opt/vexa");
}

TEST(CommonHelperTest, LiftMaxOpenFileLimit) {
    // Only checks the reported success; the resulting limit is not inspected.
    EXPECT_TRUE(CommonHelper::liftMaxOpenFileLimit());
}

}  // namespace
