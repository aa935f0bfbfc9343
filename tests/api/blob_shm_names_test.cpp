// Shared-memory blobs whose labels name segments someone else already holds.
// A blob's segment has no name, only a label that ends in sixteen hex digits
// from the kernel (getrandom); this program puts its own getrandom in front
// of the C library's, so a test can say which label a blob will take and
// plant segments under it first.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/src/ImplAccess.h"
#include "api/src/VexaBlobImpl.h"
#include "support/ProcessResources.h"
#include "support/WithoutIon.h"
#include "vexa/VexaBlob.h"

namespace {

// Byte values the next getrandom calls fill their whole buffer with, one
// per call; the kernel's randomness once they are used up.
std::deque<unsigned char>& scriptedBytes() {
    static std::deque<unsigned char> bytes;
    return bytes;
}

}  // namespace

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    std::deque<unsigned char>& script = scriptedBytes();
    if (script.empty()) {
        return ::syscall(SYS_getrandom, buffer, length, flags);
    }
    std::memset(buffer, script.front(), length);
    script.pop_front();
    return static_cast<ssize_t>(length);
}

namespace {

using vexa::VexaBlob;
using vexa::VexaImplAccess;
using namespace vexa_api_test;

class BlobShmNamesTest : public WithoutIonTest {};

// Planted segments, each under a label a later allocation takes.
constexpr unsigned kLabelsPlanted = 8;

// Another owner's segment, planted under a name before the blob comes.
class PlantedSegment {
public:
    explicit PlantedSegment(std::string name) : name_(std::move(name)) {
        fd_ = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0640);
        if (fd_ < 0 || ::fchmod(fd_, 0640) != 0 || ::ftruncate(fd_, kSize) != 0) {
            return;
        }
        void* mapping = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (mapping != MAP_FAILED) {
            data_ = static_cast<char*>(mapping);
            std::strcpy(data_, kContent);
        }
    }
    ~PlantedSegment() {
        if (data_ != nullptr) {
            ::munmap(data_, kSize);
        }
        if (fd_ >= 0) {
            ::close(fd_);
            ::shm_unlink(name_.c_str());
        }
    }
    bool ok() const { return data_ != nullptr; }
    const std::string& name() const { return name_; }
    const void* data() const { return data_; }

    // Still there under its name, as its owner left it.
    void expectUntouched() const {
        SCOPED_TRACE(name_);
        EXPECT_TRUE(segmentExists(name_));
        struct stat st;
        ASSERT_EQ(::fstat(fd_, &st), 0);
        EXPECT_EQ(st.st_size, kSize) << "resized";
        EXPECT_EQ(st.st_mode & 07777, 0640u) << "mode changed";
        EXPECT_STREQ(data_, kContent) << "written";
    }

private:
    static constexpr off_t kSize = 64;
    static constexpr const char* kContent = "not yours";
    std::string name_;
    int fd_ = -1;
    char* data_ = nullptr;
};

// The label the blob takes after the kernel gave sixteen `byte`s.
std::string nameWith(VexaBlob& blob, unsigned char byte) {
    scriptedBytes().assign(1, byte);
    return VexaImplAccess::blob(blob)->shmName();
}

// A segment already under the blob's label is neither opened nor resized,
// rewritten or removed: the blob's own segment has no name at all.
TEST_F(BlobShmNamesTest, ExistingSegmentIsNeverTakenOver) {
    ASSERT_TRUE(ionSwitchedOff());
    VexaBlob blob;
    const PlantedSegment planted(nameWith(blob, 0x11));
    ASSERT_TRUE(planted.ok()) << std::strerror(errno);

    scriptedBytes().assign(1, 0x11);
    ASSERT_EQ(blob.allocate(4096), 0);
    EXPECT_TRUE(scriptedBytes().empty());
    std::shared_ptr<const vexa::VexaBuffer> record = VexaImplAccess::blob(blob)->get();
    EXPECT_EQ(record->shmName, planted.name()) << "the label is only a label";
    EXPECT_TRUE(isUnnamedShmFile(record->fd));
    EXPECT_NE(blob.getData(), planted.data());
    std::memset(blob.getData(), 0x5a, 4096);
    planted.expectUntouched();
    EXPECT_EQ(mappingCount("/dev/shm/" + planted.name()), 1) << "only the planter's own mapping";
}

// Segments under every label the next allocations take: each allocation
// succeeds, and every planted segment stays as it was.
TEST_F(BlobShmNamesTest, EveryLabelTakenStillAllocatesAndLeavesThemAlone) {
    VexaBlob blob;
    std::vector<std::unique_ptr<PlantedSegment>> planted;
    std::deque<unsigned char> labels;
    for (unsigned i = 0; i < kLabelsPlanted; ++i) {
        const unsigned char byte = static_cast<unsigned char>(0x30 + i);
        planted.push_back(std::make_unique<PlantedSegment>(nameWith(blob, byte)));
        ASSERT_TRUE(planted.back()->ok()) << std::strerror(errno);
        labels.push_back(byte);
    }
    scriptedBytes() = labels;
    for (const auto& segment : planted) {
        ASSERT_EQ(blob.reallocate(4096), 0);
        EXPECT_EQ(VexaImplAccess::blob(blob)->get()->shmName, segment->name());
        std::memset(blob.getData(), 0x5a, 4096);
    }
    EXPECT_TRUE(scriptedBytes().empty());
    for (const auto& segment : planted) {
        segment->expectUntouched();
    }
}

}  // namespace
