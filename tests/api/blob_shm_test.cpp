// Blobs in a process where ION cannot be opened: every blob uses a POSIX
// shared-memory segment. The ION stand-in is switched off before the first
// blob of this program is made.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/src/ImplAccess.h"
#include "api/src/VexaBlobImpl.h"
#include "support/ProcessResources.h"
#include "vexa/VexaBlob.h"

namespace {

using vexa::VexaBlob;
using vexa::VexaBlobImpl;
using vexa::VexaImplAccess;
using namespace vexa_api_test;

// Runs before any test, so the process's one attempt to open ION fails.
const bool kIonSwitchedOff = ::setenv("VEXA_ION_STANDIN_FAIL_OPEN", "1", 1) == 0;

std::string threadIdText(std::thread::id id) {
    std::ostringstream text;
    text << id;
    return text.str();
}

struct Baseline {
    Baseline() : descriptors(openDescriptorCount()), segments(segmentCount(processSegmentPrefix())) {}
    void expectNothingLeft() const {
        EXPECT_EQ(openDescriptorCount(), descriptors);
        EXPECT_EQ(segmentCount(processSegmentPrefix()), segments);
        EXPECT_EQ(mappingCount("/dev/shm/" + processSegmentPrefix()), 0);
    }
    int descriptors;
    int segments;
};

TEST(BlobShmTest, WithoutIonEveryBlobUsesANamedSegment) {
    ASSERT_TRUE(kIonSwitchedOff);
    Baseline baseline;
    {
        VexaBlob blob;
        EXPECT_FALSE(VexaBlobImpl::isIonUsable());
        EXPECT_FALSE(VexaBlobImpl::isIonOpened());
        ASSERT_EQ(blob.allocate(10000), 0);
        std::shared_ptr<const vexa::VexaBuffer> record = VexaImplAccess::blob(blob)->get();
        const std::string expected = processSegmentPrefix() + threadIdText(std::this_thread::get_id()) + "_" +
                                     std::to_string(VexaImplAccess::blob(blob)->getBlobId());
        EXPECT_EQ(record->memType, vexa::VEXA_BUFFER_SHARE_MEMORY);
        EXPECT_EQ(record->shmName, expected);
        EXPECT_NE(record->shm, nullptr);
        EXPECT_EQ(record->fd, 0);
        EXPECT_EQ(record->ionHandle, 0);
        EXPECT_EQ(record->size, 10000u);
        EXPECT_EQ(record->address, blob.getData());
        EXPECT_EQ(segmentMode(expected), 0660) << "the service's group must be able to map it, nobody else";

        // Another mapping of the name sees the blob's bytes.
        std::memset(blob.getData(), 0x42, 10000);
        int fd = ::shm_open(expected.c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        void* view = ::mmap(nullptr, 10000, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        ASSERT_NE(view, MAP_FAILED);
        EXPECT_EQ(static_cast<unsigned char*>(view)[9999], 0x42);
        ::munmap(view, 10000);
    }
    baseline.expectNothingLeft();
}

TEST(BlobShmTest, OpeningIonIsNotTriedAgain) {
    VexaBlob first;
    ::unsetenv("VEXA_ION_STANDIN_FAIL_OPEN");
    VexaBlob second;
    ASSERT_EQ(second.allocate(4096), 0);
    EXPECT_EQ(VexaImplAccess::blob(second)->get()->memType, vexa::VEXA_BUFFER_SHARE_MEMORY);
    EXPECT_FALSE(VexaBlobImpl::isIonOpened());
    ::setenv("VEXA_ION_STANDIN_FAIL_OPEN", "1", 1);
}

TEST(BlobShmTest, NamesDifferPerBlobAndPerThread) {
    VexaBlob a;
    VexaBlob b;
    ASSERT_EQ(a.allocate(4096), 0);
    ASSERT_EQ(b.allocate(4096), 0);
    std::string nameA = VexaImplAccess::blob(a)->get()->shmName;
    std::string nameB = VexaImplAccess::blob(b)->get()->shmName;
    EXPECT_NE(nameA, nameB);

    VexaBlob c;
    std::string nameC;
    std::thread::id other;
    std::thread([&] {
        other = std::this_thread::get_id();
        if (c.allocate(4096) == 0) {
            nameC = VexaImplAccess::blob(c)->get()->shmName;
        }
    }).join();
    EXPECT_NE(nameC.find("_" + threadIdText(other) + "_"), std::string::npos) << nameC;
    EXPECT_EQ(std::set<std::string>({nameA, nameB, nameC}).size(), 3u);
}

TEST(BlobShmTest, FreeAndDestructionRemoveTheSegment) {
    Baseline baseline;
    auto blob = std::make_unique<VexaBlob>();
    ASSERT_EQ(blob->allocate(4096), 0);
    const std::string name = VexaImplAccess::blob(*blob)->get()->shmName;
    void* data = blob->getData();
    EXPECT_TRUE(segmentExists(name));
    EXPECT_TRUE(VexaImplAccess::blob(*blob)->free());
    EXPECT_FALSE(segmentExists(name));
    EXPECT_FALSE(isMapped(data));
    EXPECT_EQ(blob->getSize(), 0u);
    baseline.expectNothingLeft();

    ASSERT_EQ(blob->allocate(4096), 0);
    EXPECT_TRUE(segmentExists(name));
    blob.reset();
    EXPECT_FALSE(segmentExists(name));
    baseline.expectNothingLeft();
}

TEST(BlobShmTest, ReallocateStartsFromAFreshSegment) {
    Baseline baseline;
    VexaBlob blob;
    ASSERT_EQ(blob.allocate(4096), 0);
    std::memset(blob.getData(), 0x11, 4096);
    ASSERT_EQ(blob.reallocate(2 * 4096), 0);
    EXPECT_EQ(blob.getSize(), 2u * 4096);
    EXPECT_EQ(static_cast<unsigned char*>(blob.getData())[0], 0);
    EXPECT_EQ(segmentCount(processSegmentPrefix()), baseline.segments + 1);
}

// A segment under the blob's name that someone else made (a killed process
// of the same pid leaves one behind) is neither opened nor resized nor
// removed: the blob takes another name instead.
TEST(BlobShmTest, ExistingSegmentIsNeverTakenOver) {
    Baseline baseline;
    VexaBlob blob;
    const std::string name = VexaImplAccess::blob(blob)->shmName();
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64), 0);
    auto* planted = static_cast<char*>(::mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(planted, MAP_FAILED);
    std::strcpy(planted, "not yours");

    ASSERT_EQ(blob.allocate(64), 0);
    const std::string taken = VexaImplAccess::blob(blob)->get()->shmName;
    EXPECT_NE(taken, name);
    EXPECT_EQ(taken.rfind(name, 0), 0u) << taken;
    EXPECT_TRUE(segmentExists(taken));
    EXPECT_NE(static_cast<void*>(planted), blob.getData());
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 64);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_STREQ(planted, "not yours");
    EXPECT_TRUE(segmentExists(name));

    ::munmap(planted, 64);
    ::close(fd);
    ::shm_unlink(name.c_str());
    ASSERT_EQ(blob.reallocate(64), 0);
    EXPECT_EQ(VexaImplAccess::blob(blob)->get()->shmName, name) << "the name is free again";
    EXPECT_FALSE(segmentExists(taken));
}

TEST(BlobShmTest, HeldRecordKeepsSegmentUntilDropped) {
    Baseline baseline;
    std::shared_ptr<const vexa::VexaBuffer> held;
    std::string name;
    {
        VexaBlob blob;
        ASSERT_EQ(blob.allocate(4096), 0);
        held = VexaImplAccess::blob(blob)->get();
        name = held->shmName;
    }
    EXPECT_TRUE(segmentExists(name));
    held.reset();
    EXPECT_FALSE(segmentExists(name));
    baseline.expectNothingLeft();
}

}  // namespace
