// Blobs backed by ION (the stand-in allocator): allocation, release, the
// per-blob fall-back to shared memory, and that nothing is left behind.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ion/ion.h>

#include "api/src/BlobMemory.h"
#include "api/src/ImplAccess.h"
#include "api/src/VexaBlobImpl.h"
#include "support/ProcessResources.h"
#include "vexa/VexaBlob.h"

namespace {

using vexa::VexaBlob;
using vexa::VexaBlobImpl;
using vexa::VexaImplAccess;
using namespace vexa_api_test;

// The name ION buffers carry in the process's mapping list, used to count them.
const char* const kIonBufferMapping = "vexa_ion_buffer";

// Sets an ION stand-in failure switch for the life of the object.
class IonFailure {
public:
    // Overwrites any earlier value; the destructor removes it even when an ASSERT leaves the scope
    // early.
    explicit IonFailure(const char* name) : name_(name) { ::setenv(name_, "1", 1); }
    ~IonFailure() { ::unsetenv(name_); }

private:
    const char* name_;
};

// Figures taken after ION is open, so its one device descriptor is counted.
struct Baseline {
    Baseline() {
        // A blob's construction opens the ION device, which then stays open for the process, so
        // its descriptor is counted here and is not later taken for a leak.
        VexaBlob opener;  // opens ION once for the process
        descriptors = openDescriptorCount();
        ionMappings = mappingCount(kIonBufferMapping);
        handles = ion_standin_live_handles();
        segments = segmentCount(processSegmentPrefix());
    }
    // Each count must be back at its baseline once the test's blobs and records are gone.
    void expectNothingLeft() const {
        EXPECT_EQ(openDescriptorCount(), descriptors);
        EXPECT_EQ(mappingCount(kIonBufferMapping), ionMappings);
        EXPECT_EQ(ion_standin_live_handles(), handles);
        EXPECT_EQ(segmentCount(processSegmentPrefix()), segments);
    }
    int descriptors = 0;
    int ionMappings = 0;
    int handles = 0;
    int segments = 0;
};

TEST(BlobIonTest, AllocationIsAnIonBufferDescribedInItsRecord) {
    Baseline baseline;
    {
        VexaBlob blob;
        ASSERT_EQ(blob.allocate(8192), 0);
        ASSERT_TRUE(VexaBlobImpl::isIonOpened());
        std::shared_ptr<const vexa::VexaBuffer> record = VexaImplAccess::blob(blob)->get();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->memType, vexa::VEXA_BUFFER_ION);
        // A descriptor of 0 would be refused when the blob is freed, as
        // FreeValidatesBeforeReleasing shows.
        EXPECT_GT(record->fd, 0);
        EXPECT_GT(record->ionHandle, 0);
        EXPECT_EQ(record->size, 8192u);
        EXPECT_EQ(record->address, blob.getData());
        EXPECT_TRUE(record->shmName.empty());
        EXPECT_EQ(record->shm, nullptr);
        EXPECT_EQ(record->auxInfoType, 0);
        EXPECT_EQ(record->blobId, VexaImplAccess::blob(blob)->getBlobId());
        EXPECT_EQ(blob.getSize(), 8192u);

        // The shareable descriptor maps the very pages the blob shows.
        std::memset(blob.getData(), 0x3c, 8192);
        // A separate mapping of the record's descriptor reads the byte written through getData, so
        // descriptor and blob show the same pages.
        void* view = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, record->fd, 0);
        ASSERT_NE(view, MAP_FAILED);
        EXPECT_EQ(static_cast<unsigned char*>(view)[8191], 0x3c);
        ::munmap(view, 8192);
    }
    baseline.expectNothingLeft();
}

TEST(BlobIonTest, IonIsOpenedOncePerProcess) {
    VexaBlob first;
    // Counted after the first blob, when ION is already open.
    const int descriptors = openDescriptorCount();
    VexaBlob second;
    VexaBlob third;
    EXPECT_EQ(openDescriptorCount(), descriptors) << "a later blob opened ION again";
    EXPECT_TRUE(VexaBlobImpl::isIonOpened());
}

TEST(BlobIonTest, FreeAndDestructionLeaveNothingBehind) {
    Baseline baseline;
    auto blob = std::make_unique<VexaBlob>();
    ASSERT_EQ(blob->allocate(4096), 0);
    void* data = blob->getData();
    EXPECT_TRUE(isMapped(data));
    EXPECT_EQ(ion_standin_live_handles(), baseline.handles + 1);

    // free unmaps the buffer, releases its handle and descriptor and clears data and size.
    EXPECT_TRUE(VexaImplAccess::blob(*blob)->free());
    EXPECT_EQ(blob->getData(), nullptr);
    EXPECT_EQ(blob->getSize(), 0u);
    EXPECT_FALSE(isMapped(data));
    baseline.expectNothingLeft();
    EXPECT_TRUE(VexaImplAccess::blob(*blob)->free()) << "freeing an empty blob is a no-op";

    ASSERT_EQ(blob->allocate(4096), 0);
    // Destruction releases the second allocation as free did the first.
    blob.reset();
    baseline.expectNothingLeft();
}

// A second unmap of a released address would tear down whatever was mapped
// there next; here the next blob's memory.
TEST(BlobIonTest, ReleasedMappingIsNeverUnmappedAgain) {
    // The second allocation may land at the address the first had freed; destroying the first must
    // not unmap it again. The write to the last byte would fault had that happened.
    Baseline baseline;
    auto first = std::make_unique<VexaBlob>();
    ASSERT_EQ(first->allocate(4096), 0);
    ASSERT_TRUE(VexaImplAccess::blob(*first)->free());
    VexaBlob second;
    ASSERT_EQ(second.allocate(4096), 0);
    first.reset();
    ASSERT_TRUE(isMapped(second.getData()));
    static_cast<volatile char*>(second.getData())[4095] = 1;
    EXPECT_EQ(static_cast<char*>(second.getData())[4095], 1);
}

TEST(BlobIonTest, ReallocateReleasesTheOldBufferFirst) {
    Baseline baseline;
    VexaBlob blob;
    ASSERT_EQ(blob.allocate(4096), 0);
    std::memset(blob.getData(), 0x7f, 4096);
    blob.setRange(12, 100);
    // Only one handle and one mapping remain afterwards, so the old buffer is gone; the new one
    // reads zero, and the range keeps its start 12 while its second value becomes the new size
    // 12288.
    ASSERT_EQ(blob.reallocate(3 * 4096), 0);
    EXPECT_EQ(blob.getSize(), 3u * 4096);
    EXPECT_EQ(ion_standin_live_handles(), baseline.handles + 1);
    EXPECT_EQ(mappingCount(kIonBufferMapping), baseline.ionMappings + 1);
    EXPECT_EQ(static_cast<unsigned char*>(blob.getData())[0], 0) << "contents do not survive a reallocation";
    EXPECT_EQ(blob.getRange(), std::make_pair(12ul, 3ul * 4096));
}

// A request that carries the buffer keeps its descriptor open until it is
// written, even when the application lets the blob go meanwhile.
TEST(BlobIonTest, HeldRecordKeepsDescriptorUntilDropped) {
    Baseline baseline;
    std::shared_ptr<const vexa::VexaBuffer> held;
    {
        VexaBlob blob;
        ASSERT_EQ(blob.allocate(4096), 0);
        // The test's copy of the record shares it with the blob; the reallocation and the blob's
        // destruction do not close the descriptor or free the handle while this copy lives.
        held = VexaImplAccess::blob(blob)->get();
        ASSERT_EQ(blob.reallocate(4096), 0);
    }
    ASSERT_NE(held, nullptr);
    EXPECT_NE(::fcntl(held->fd, F_GETFD), -1) << "descriptor closed under its holder";
    EXPECT_EQ(ion_standin_live_handles(), baseline.handles + 1);
    held.reset();
    baseline.expectNothingLeft();
}

TEST(BlobIonTest, FailedIonAllocationFallsBackToSharedMemoryForThatBlob) {
    Baseline baseline;
    struct Case {
        const char* failure;
    } cases[] = {{"VEXA_ION_STANDIN_FAIL_ALLOC"}, {"VEXA_ION_STANDIN_FAIL_SHARE"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        VexaBlob blob;
        {
            IonFailure failure(c.failure);
            ASSERT_EQ(blob.allocate(4096), 0);
        }
        std::shared_ptr<const vexa::VexaBuffer> record = VexaImplAccess::blob(blob)->get();
        EXPECT_EQ(record->memType, vexa::VEXA_BUFFER_SHARE_MEMORY);
        ASSERT_NE(record->shm, nullptr);
        // The record's descriptor is the segment's own, with no ION handle and one mapping of it.
        EXPECT_EQ(record->fd, record->shm->getDescriptor());
        EXPECT_EQ(record->ionHandle, 0);
        EXPECT_EQ(mappingCountOf(record->fd), 1);
        EXPECT_EQ(ion_standin_live_handles(), baseline.handles) << "a failed share must free its handle";
        // Drops the test's copy of the record so the reallocation below can release the segment.
        record.reset();

        // Only that allocation fell back: ION serves the next one.
        ASSERT_EQ(blob.reallocate(4096), 0);
        // With the switch unset, the next allocation uses ION again.
        EXPECT_EQ(VexaImplAccess::blob(blob)->get()->memType, vexa::VEXA_BUFFER_ION);
    }
    baseline.expectNothingLeft();
}

// Neither ION nor shared memory: the blob is empty and says so.
// More bytes than any mapping can hold.
const unsigned long kUnmappableBytes = 1ul << 62;

TEST(BlobIonTest, FailedReallocateReportsSizeZero) {
    Baseline baseline;
    VexaBlob blob;
    ASSERT_EQ(blob.allocate(4096), 0);
    {
        IonFailure failure("VEXA_ION_STANDIN_FAIL_ALLOC");
        // ION is made to fail and the size is too large to map, so neither kind of memory can be
        // had and reallocate fails.
        EXPECT_EQ(blob.reallocate(kUnmappableBytes), -1);
    }
    EXPECT_EQ(blob.getData(), nullptr);
    EXPECT_EQ(blob.getSize(), 0u);
    EXPECT_EQ(blob.getRange().second, 0u);
    EXPECT_EQ(VexaImplAccess::blob(blob)->get(), nullptr);
    EXPECT_EQ(segmentCount(processSegmentPrefix()), baseline.segments) << "a failed segment is removed again";

    // After the failure the blob holds nothing, has no record and left no segment, and a normal
    // size allocates again.
    ASSERT_EQ(blob.reallocate(4096), 0) << "the blob is usable again";
    EXPECT_EQ(blob.getSize(), 4096u);
}

// A record whose descriptor cannot be right is refused before anything is
// released; its mapping goes exactly once, with the memory object.
class InspectableBlob : public VexaBlobImpl {
public:
    // Installs a memory object directly, setting data and size from its record under the blob's
    // mutex, so a test can hand the blob a record it could not allocate itself.
    void adopt(std::shared_ptr<vexa::BlobMemory> memory) {
        vexa::MutexLock lock(mutex_);
        data_ = memory->buffer().address;
        size_ = memory->buffer().size;
        memory_ = std::move(memory);
    }
};

TEST(BlobIonTest, FreeValidatesBeforeReleasing) {
    // Descriptor 0's flags, to show afterwards that it was not closed.
    const int stdinFlags = ::fcntl(0, F_GETFD);
    void* mapping = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    vexa::VexaBuffer record;
    record.memType = vexa::VEXA_BUFFER_ION;
    // Descriptor 0 makes the record invalid, as the isValid check below confirms.
    record.fd = 0;
    record.address = mapping;
    record.size = 4096;
    auto memory = std::make_shared<vexa::BlobMemory>(std::move(record), -1);
    EXPECT_FALSE(memory->isValid());
    {
        InspectableBlob blob;
        blob.adopt(std::move(memory));
        testing::internal::CaptureStdout();
        // free refuses, logs the reason, and keeps data pointing at the mapping, which stays
        // mapped.
        EXPECT_FALSE(blob.free());
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("Error: VexaBlob buffer->shareFd(0) <= 0."), std::string::npos) << log;
        EXPECT_EQ(blob.getData(), mapping) << "a refused free keeps the record";
        EXPECT_TRUE(isMapped(mapping));
        EXPECT_EQ(blob.reallocate(4096), -1) << "reallocate cannot release it either";
        EXPECT_EQ(blob.getData(), mapping);
    }
    // Leaving the scope destroys the blob and its memory object, which unmaps once.
    EXPECT_FALSE(isMapped(mapping));
    EXPECT_EQ(::fcntl(0, F_GETFD), stdinFlags) << "descriptor 0 is not the record's to close";
}

TEST(BlobIonTest, AllocationOfNothingFails) {
    Baseline baseline;
    VexaBlob blob;
    // Zero bytes fail with -1 and leave nothing allocated.
    EXPECT_EQ(blob.allocate(0), -1);
    EXPECT_EQ(blob.getSize(), 0u);
    EXPECT_EQ(blob.getData(), nullptr);
    baseline.expectNothingLeft();
}

}  // namespace
