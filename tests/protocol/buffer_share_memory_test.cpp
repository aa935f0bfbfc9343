// POSIX shared-memory mapping: ownership of the name, size check, name check.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// A segment someone else made under the name is never taken over: the
// exclusive creation fails with EEXIST and the segment keeps its size, mode,
// bytes and name.
TEST_F(ShareMemoryTest, ExclusiveCreateNeverTakesOverAnExistingSegment) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0640), 0);
    ASSERT_EQ(ftruncate(fd, 64), 0);
    auto* planted = static_cast<char*>(mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(planted, MAP_FAILED);
    strcpy(planted, "not yours");

    ShareMemory memory;
    errno = 0;
    EXPECT_EQ(memory.createExclusive(name.c_str(), 8192, 0600), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(memory.getAddress(), nullptr);
    EXPECT_FALSE(memory.isOwner());
    memory.reset();
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 64);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_STREQ(planted, "not yours");
    EXPECT_TRUE(segmentExists(name));
    munmap(planted, 64);
    close(fd);
}

// Once its name is removed a segment lives on through its mapping and
// descriptor, the name stays as a label, and the object no longer owns it:
// a later segment of the same name is someone else's and stays.
TEST_F(ShareMemoryTest, RemovedNameLeavesTheMappingAndTheLabel) {
    ShareMemory memory;
    auto* data = static_cast<char*>(memory.createExclusive(name.c_str(), 4096, 0600));
    ASSERT_NE(data, nullptr);
    ASSERT_TRUE(memory.removeName());
    EXPECT_FALSE(segmentExists(name));
    EXPECT_FALSE(memory.isOwner());
    EXPECT_EQ(name, memory.getName());
    data[4095] = 'x';
    struct stat st;
    ASSERT_EQ(fstat(memory.getDescriptor(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);
    EXPECT_TRUE(memory.removeName()) << "nothing left to remove";

    ShareMemory later;
    ASSERT_NE(later.createExclusive(name.c_str(), 64, 0600), nullptr) << "the name is free again";
    memory.reset();
    EXPECT_TRUE(segmentExists(name)) << "the later segment is not the first one's to remove";
}

// Creation takes the segment's pages at once: whatever it maps can be
// written, so a full /dev/shm fails the creation rather than the first write
// (SIGBUS).
TEST_F(ShareMemoryTest, CreationReservesTheSegmentsPages) {
    const unsigned long size = 256 * 1024;
    for (bool exclusive : {false, true}) {
        SCOPED_TRACE(exclusive ? "createExclusive" : "create");
        ShareMemory memory;
        ASSERT_NE(exclusive ? memory.createExclusive(name.c_str(), size, 0600) : memory.create(name.c_str(), size),
                  nullptr);
        struct stat st;
        ASSERT_EQ(fstat(memory.getDescriptor(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(size));
        EXPECT_GE(static_cast<unsigned long>(st.st_blocks) * 512, size) << "pages not taken";
    }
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
