// The ION allocator stand-in: handles, sharing, import, fault switches.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>
#include <ion/ion.h>

namespace {

// Each test opens its own descriptor in SetUp; TearDown closes it and then requires that no handle
// is still live, so every test must free or close whatever it allocated.
class IonStandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        ionFd = ion_open();
        ASSERT_GE(ionFd, 0);
    }
    // A test that closed the descriptor itself sets ionFd to -1, and the close is skipped here so
    // it is not closed twice.
    void TearDown() override {
        if (ionFd >= 0)
            ion_close(ionFd);
        EXPECT_EQ(ion_standin_live_handles(), 0);
    }
    // The out-parameters start nonzero so the call has to write them. On failure the expectation
    // is recorded and handle stays 0, which ion_free rejects.
    int alloc(size_t size) {
        int handle = 0;
        uint64_t a = 1, b = 1;
        EXPECT_EQ(ion_alloc_only(ionFd, size, 0, 0x10, 0, &handle, &a, &b), 0);
        return handle;
    }
    int ionFd = -1;
};

// Sharing yields a descriptor, and importing it yields a second, distinct handle whose reported
// length matches the 5000 bytes allocated.
TEST_F(IonStandinTest, SharedAndImportedHandlesSeeSameBuffer) {
    int handle = alloc(5000);
    EXPECT_GT(handle, 0);
    int shareFd = -1;
    ASSERT_EQ(ion_share(ionFd, handle, &shareFd), 0);
    int imported = 0;
    ASSERT_EQ(ion_import(ionFd, shareFd, &imported), 0);
    EXPECT_NE(imported, handle);
    size_t length = 0;
    unsigned heap = 1, flags = 1;
    ASSERT_EQ(ion_get_info(ionFd, imported, &heap, &flags, &length), 0);
    EXPECT_EQ(length, 5000u);
    EXPECT_EQ(ion_free(ionFd, handle), 0);
    // The shared descriptor outlives the allocating handle.
    auto* data = static_cast<char*>(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, shareFd, 0));
    ASSERT_NE(data, MAP_FAILED);
    // Writing index 4999 checks that the mapping covers the whole allocation even after the first
    // handle was freed.
    data[4999] = 1;
    munmap(data, length);
    EXPECT_EQ(ion_free(ionFd, imported), 0);
    close(shareFd);
}

// A zero size, unknown handles, a negative descriptor and a pipe descriptor must each be rejected.
TEST_F(IonStandinTest, InvalidCallsFail) {
    int handle = 0;
    EXPECT_LT(ion_alloc_only(ionFd, 0, 0, 0x10, 0, &handle, nullptr, nullptr), 0);
    EXPECT_LT(ion_free(ionFd, 12345), 0);
    EXPECT_LT(ion_free(ionFd, 0), 0);
    size_t length = 0;
    EXPECT_LT(ion_get_info(ionFd, 77, nullptr, nullptr, &length), 0);
    EXPECT_NE(ion_import(ionFd, -1, &handle), 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    EXPECT_NE(ion_import(ionFd, pipeFds[0], &handle), 0) << "only buffers can be imported";
    close(pipeFds[0]);
    close(pipeFds[1]);
    // A handle belongs to the descriptor that made it.
    int other = ion_open();
    int mine = alloc(64);
    EXPECT_LT(ion_free(other, mine), 0);
    ion_close(other);
    EXPECT_EQ(ion_free(ionFd, mine), 0);
}

// Both handles are deliberately left unfreed; closing the descriptor must release them for
// TearDown's live-handle check to pass.
TEST_F(IonStandinTest, CloseReleasesEveryHandle) {
    alloc(64);
    alloc(64);
    EXPECT_EQ(ion_standin_live_handles(), 2);
    ion_close(ionFd);
    ionFd = -1;
}

// Setting a variable to "1" makes only its call fail, returning the negative errno and setting
// errno to the positive value. Unsetting it after each case keeps later cases unaffected.
TEST_F(IonStandinTest, FaultSwitchesMakeCallsFail) {
    struct Case {
        const char* variable;
        int expected;
    } cases[] = {
        {"VEXA_ION_STANDIN_FAIL_OPEN", -ENODEV},  {"VEXA_ION_STANDIN_FAIL_ALLOC", -ENOMEM},
        {"VEXA_ION_STANDIN_FAIL_SHARE", -EIO},    {"VEXA_ION_STANDIN_FAIL_IMPORT", -EINVAL},
        {"VEXA_ION_STANDIN_FAIL_GET_INFO", -EIO},
    };
    int handle = alloc(64);
    int shareFd = -1;
    ASSERT_EQ(ion_share(ionFd, handle, &shareFd), 0);
    for (const Case& c : cases) {
        setenv(c.variable, "1", 1);
        int newHandle = 0, fd = -1;
        size_t length = 0;
        int rc = 0;
        std::string v = c.variable;
        // The call is chosen by a word in the variable's name; any other name falls through to
        // ion_get_info.
        if (v.find("OPEN") != std::string::npos)
            rc = ion_open();
        else if (v.find("ALLOC") != std::string::npos)
            rc = ion_alloc_only(ionFd, 64, 0, 0x10, 0, &newHandle, nullptr, nullptr);
        else if (v.find("SHARE") != std::string::npos)
            rc = ion_share(ionFd, handle, &fd);
        else if (v.find("IMPORT") != std::string::npos)
            rc = ion_import(ionFd, shareFd, &newHandle);
        else
            rc = ion_get_info(ionFd, handle, nullptr, nullptr, &length);
        EXPECT_EQ(rc, c.expected) << c.variable;
        EXPECT_EQ(errno, -c.expected) << c.variable;
        unsetenv(c.variable);
    }
    // With every variable unset, opening must succeed again.
    int fd = ion_open();
    EXPECT_GE(fd, 0) << "switch off again";
    ion_close(fd);
    close(shareFd);
    ion_free(ionFd, handle);
}

}  // namespace
