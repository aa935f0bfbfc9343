// POSIX shared-memory mapping: ownership of the name, size check, name check.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "utils/ShareMemory.h"

using vexa::ShareMemory;

namespace {

bool segmentExists(const std::string& name) {
    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

class ShareMemoryTest : public ::testing::Test {
protected:
    void TearDown() override { shm_unlink(name.c_str()); }
    std::string name = "vexa_h4shm_" + std::to_string(getpid()) + "_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(ShareMemoryTest, CreatorOwnsNameOpenerDoesNot) {
    {
        ShareMemory creator;
        auto* data = static_cast<char*>(creator.create(name.c_str(), 4096));
        ASSERT_NE(data, nullptr);
        EXPECT_TRUE(creator.isOwner());
        data[100] = 'x';
        {
            ShareMemory opener;
            auto* view = static_cast<char*>(opener.open(name.c_str(), 4096));
            ASSERT_NE(view, nullptr);
            EXPECT_EQ(view[100], 'x');
            EXPECT_FALSE(opener.isOwner());
        }
        EXPECT_TRUE(segmentExists(name)) << "an opener's destruction keeps the name";
    }
    EXPECT_FALSE(segmentExists(name)) << "the creator's destruction removes the name";
}

TEST_F(ShareMemoryTest, CreateOfExistingSegmentResizesAndOwnsIt) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 100), 0);
    close(fd);
    ShareMemory memory;
    ASSERT_NE(memory.create(name.c_str(), 8192), nullptr);
    fd = shm_open(name.c_str(), O_RDONLY, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_size, 8192);
    memory.reset();
    EXPECT_FALSE(segmentExists(name));
    EXPECT_EQ(memory.getAddress(), nullptr);
    memory.reset();  // empty: nothing happens
}

// Mapping more than the segment holds would fault on first touch of the tail.
TEST_F(ShareMemoryTest, OpenRefusesSegmentSmallerThanRequested) {
    ShareMemory creator;
    ASSERT_NE(creator.create(name.c_str(), 4096), nullptr);
    ShareMemory opener;
    EXPECT_EQ(opener.open(name.c_str(), 4096 * 4), nullptr);
    EXPECT_EQ(opener.getAddress(), nullptr);
    EXPECT_NE(opener.open(name.c_str(), 4096), nullptr);
    EXPECT_TRUE(segmentExists(name));
}

// A segment's descriptor lives as long as its mapping and no longer: the
// creator passes it to the service with each request.
TEST_F(ShareMemoryTest, EveryMappingKeepsItsDescriptorUntilReset) {
    ShareMemory creator;
    ASSERT_NE(creator.create(name.c_str(), 4096), nullptr);
    ShareMemory opener;
    ASSERT_NE(opener.open(name.c_str(), 4096), nullptr);
    for (ShareMemory* memory : {&opener, &creator}) {
        const int fd = memory->getDescriptor();
        ASSERT_GT(fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, 4096);
        memory->reset();
        EXPECT_EQ(memory->getDescriptor(), -1);
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed with the mapping";
    }
    EXPECT_FALSE(segmentExists(name));
}

TEST_F(ShareMemoryTest, OpenFailuresLeaveNamesInPlace) {
    ShareMemory opener;
    EXPECT_EQ(opener.open(name.c_str(), 4096), nullptr);  // does not exist
    EXPECT_FALSE(segmentExists(name));
    ShareMemory creator;
    ASSERT_NE(creator.create(name.c_str(), 4096), nullptr);
    EXPECT_EQ(opener.open(name.c_str(), 0), nullptr);  // mmap refuses size 0
    EXPECT_TRUE(segmentExists(name));
    EXPECT_FALSE(opener.open(nullptr, 4096, O_RDWR));
}

// Names come from peers: only the client library's own segments are opened.
TEST_F(ShareMemoryTest, OpenAcceptsOnlyVexaSegmentNames) {
    struct Case {
        const char* name;
        bool openable;
    } cases[] = {
        {"vexa_1_2_3", true}, {"vexa_", true},       {"vexa", false}, {"other_1", false},
        {"/vexa_1", false},   {"vexa_/../x", false}, {"", false},     {nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShareMemory::isOpenableName(c.name), c.openable) << (c.name ? c.name : "(null)");

    std::string foreign = "h4_foreign_" + std::to_string(getpid());
    ShareMemory creator;
    ASSERT_NE(creator.create(foreign.c_str(), 4096), nullptr);
    ShareMemory opener;
    EXPECT_EQ(opener.open(foreign.c_str(), 4096), nullptr);
}

}  // namespace
