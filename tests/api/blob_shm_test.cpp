// Blobs in a process where ION cannot be opened: every blob uses a POSIX
// shared-memory segment. The ION stand-in is switched off before the first
// blob of this program is made.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/src/ImplAccess.h"
#include "api/src/VexaBlobImpl.h"
#include "support/ProcessResources.h"
#include "support/WithoutIon.h"
#include "vexa/VexaBlob.h"

namespace {

using vexa::VexaAuxBlob;
using vexa::VexaBlob;
using vexa::VexaBlobImpl;
using vexa::VexaImplAccess;
using namespace vexa_api_test;

class BlobShmTest : public WithoutIonTest {};

// Formats a thread id the way operator<< prints it, which is the form the blob puts into its
// label; used both to build the expected label head and to find another thread's id inside a name.
std::string threadIdText(std::thread::id id) {
    std::ostringstream text;
    text << id;
    return text.str();
}

// Counts taken at construction: open descriptors, this process's named segments and /dev/shm
// mappings. Build it before any blob of the test and call expectNothingLeft only after every blob
// and held record is gone, or a live one shows up as a leak.
struct SegmentBaseline {
    SegmentBaseline()
        : descriptors(openDescriptorCount()),
          segments(segmentCount(processSegmentPrefix())),
          shmMappings(mappingCount("/dev/shm/")) {}
    void expectNothingLeft() const {
        EXPECT_EQ(openDescriptorCount(), descriptors);
        EXPECT_EQ(segmentCount(processSegmentPrefix()), segments);
        EXPECT_EQ(mappingCount("/dev/shm/"), shmMappings);
    }
    int descriptors;
    int segments;
    // Counts every mapping whose path starts with /dev/shm/, which includes unnamed segments, so
    // it catches a leaked mmap that the named-segment count cannot;
    // ReallocateStartsFromAFreshSegment relies on it rising by one while the segment count stays
    // put.
    int shmMappings;
};

// The device and inode of the file open as `fd`.
struct stat fileOf(int fd) {
    // Zero-initialised so a failed fstat hands back an all-zero stat rather than stack garbage;
    // the failure itself is still reported by the EXPECT.
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st;
}

// The random part of a segment name: sixteen hex digits after the last '_'.
bool endsInRandomPart(const std::string& name) {
    // Worked example: in "x_12_0123456789abcdef" (21 characters) the last '_' is at index 4, and
    // 21 - 4 - 1 = 16 lowercase hex characters follow, so the result is true; uppercase digits, a
    // shorter tail or no '_' at all give false.
    const size_t cut = name.rfind('_');
    return cut != std::string::npos && name.size() - cut - 1 == 16 &&
           name.find_first_not_of("0123456789abcdef", cut + 1) == std::string::npos;
}

TEST_F(BlobShmTest, WithoutIonEveryBlobUsesAnUnnamedSegment) {
    ASSERT_TRUE(ionSwitchedOff());
    SegmentBaseline baseline;
    {
        VexaBlob blob;
        // Both static checks already hold before the first allocate, so ION is judged unusable
        // without this blob ever trying it.
        EXPECT_FALSE(VexaBlobImpl::isIonUsable());
        EXPECT_FALSE(VexaBlobImpl::isIonOpened());
        ASSERT_EQ(blob.allocate(10000), 0);
        std::shared_ptr<const vexa::VexaBuffer> record = VexaImplAccess::blob(blob)->get();
        // The label head is the process prefix, the allocating thread's id, the blob id and a '_';
        // only that head is compared exactly, because the tail after it is random.
        const std::string expected = processSegmentPrefix() + threadIdText(std::this_thread::get_id()) + "_" +
                                     std::to_string(VexaImplAccess::blob(blob)->getBlobId()) + "_";
        EXPECT_EQ(record->memType, vexa::VEXA_BUFFER_SHARE_MEMORY);
        EXPECT_EQ(record->shmName.rfind(expected, 0), 0u) << record->shmName;
        EXPECT_TRUE(endsInRandomPart(record->shmName)) << record->shmName;
        ASSERT_NE(record->shm, nullptr);
        EXPECT_GT(record->fd, 0) << "the segment's descriptor travels with each request";
        EXPECT_EQ(record->fd, record->shm->getDescriptor());
        EXPECT_EQ(record->ionHandle, 0);
        EXPECT_EQ(record->size, 10000u);
        EXPECT_EQ(record->address, blob.getData());
        struct stat st;
        ASSERT_EQ(::fstat(record->fd, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "only its owner may open it";
        EXPECT_EQ(st.st_size, 10000);
        EXPECT_FALSE(segmentExists(record->shmName)) << "the name is a label only";
        EXPECT_TRUE(isUnnamedShmFile(record->fd)) << "an unnamed file in /dev/shm, counted against its size";
        // Exactly one mapping of this file, the blob's own; the view made below adds a second only
        // until its munmap.
        EXPECT_EQ(mappingCountOf(record->fd), 1);

        // Another mapping of the descriptor, as the service makes, sees the
        // blob's bytes.
        std::memset(blob.getData(), 0x42, 10000);
        // A separate MAP_SHARED mapping of the same descriptor must read the 0x42 written through
        // getData, which shows that both map one file and neither is a private copy.
        void* view = ::mmap(nullptr, 10000, PROT_READ, MAP_SHARED, record->fd, 0);
        ASSERT_NE(view, MAP_FAILED);
        EXPECT_EQ(static_cast<unsigned char*>(view)[9999], 0x42);
        ::munmap(view, 10000);
    }
    // Checked after the inner scope closes, so the blob's destructor has run; a descriptor, name
    // or /dev/shm mapping left behind would change one of the counts.
    baseline.expectNothingLeft();
}

TEST_F(BlobShmTest, OpeningIonIsNotTriedAgain) {
    VexaBlob first;
    ::unsetenv("VEXA_ION_STANDIN_FAIL_OPEN");
    VexaBlob second;
    ASSERT_EQ(second.allocate(4096), 0);
    EXPECT_EQ(VexaImplAccess::blob(second)->get()->memType, vexa::VEXA_BUFFER_SHARE_MEMORY);
    EXPECT_FALSE(VexaBlobImpl::isIonOpened());
    ::setenv("VEXA_ION_STANDIN_FAIL_OPEN", "1", 1);
}

TEST_F(BlobShmTest, NamesDifferPerBlobAndPerThread) {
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
    // Blob c is constructed on this thread but allocated on the other one, and its name must carry
    // the other thread's id, so the thread part of a label comes from allocate and not from
    // construction.
    std::thread([&] {
        other = std::this_thread::get_id();
        if (c.allocate(4096) == 0) {
            nameC = VexaImplAccess::blob(c)->get()->shmName;
        }
    }).join();
    EXPECT_NE(nameC.find("_" + threadIdText(other) + "_"), std::string::npos) << nameC;
    // If the thread's allocate failed, nameC stays empty and the find above fails, so the
    // three-way distinctness check is not fooled by an empty string.
    EXPECT_EQ(std::set<std::string>({nameA, nameB, nameC}).size(), 3u);
}

TEST_F(BlobShmTest, FreeAndDestructionRemoveTheSegment) {
    SegmentBaseline baseline;
    auto blob = std::make_unique<VexaBlob>();
    ASSERT_EQ(blob->allocate(4096), 0);
    // Device and inode are kept rather than the descriptor number, because free closes the
    // descriptor and the next allocation may reuse that number; mappingCountOf(stat) identifies
    // the file itself.
    const struct stat first = fileOf(VexaImplAccess::blob(*blob)->get()->fd);
    void* data = blob->getData();
    EXPECT_EQ(mappingCountOf(first), 1);
    // free unmaps the segment (zero mappings, old address no longer mapped), sets the size to 0,
    // and the baseline check shows its descriptor is closed as well.
    EXPECT_TRUE(VexaImplAccess::blob(*blob)->free());
    EXPECT_EQ(mappingCountOf(first), 0);
    EXPECT_FALSE(isMapped(data));
    EXPECT_EQ(blob->getSize(), 0u);
    baseline.expectNothingLeft();

    // The same blob object allocates again after free, and destruction through reset must release
    // this second segment too.
    ASSERT_EQ(blob->allocate(4096), 0);
    const struct stat second = fileOf(VexaImplAccess::blob(*blob)->get()->fd);
    EXPECT_EQ(mappingCountOf(second), 1);
    blob.reset();
    EXPECT_EQ(mappingCountOf(second), 0);
    baseline.expectNothingLeft();
}

// A process killed while it holds blobs (SIGKILL, a crash, the OOM killer)
// runs no destructor: its segments must not outlive it in /dev/shm, which
// only an administrator could then free.
TEST_F(BlobShmTest, KilledProcessLeavesNoSegment) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child builds two blobs and an aux blob, touches one, then kills itself with SIGKILL so
    // no destructor or exit handler runs; exit code 3 marks a failed allocation and 4 a raise that
    // returned, both caught by the WIFSIGNALED check.
    if (child == 0) {
        VexaBlob a;
        VexaBlob b;
        VexaAuxBlob aux(vexa::AUX_TYPE_TIMETAKEN);
        if (a.allocate(4096) != 0 || b.allocate(64 * 1024) != 0 || aux.allocate(300) != 0) {
            ::_exit(3);
        }
        std::memset(a.getData(), 1, 4096);
        ::raise(SIGKILL);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not allocate its blobs: " << status;
    // Any named segment the child created would start with this prefix; the count is taken after
    // waitpid, when the child has surely ended.
    const std::string prefix = "vexa_" + std::to_string(child) + "_";
    EXPECT_EQ(segmentCount(prefix), 0);
    removeSegments(prefix);  // a failed run leaves the machine as it found it
}

// Kills that land anywhere in an allocation, a release or between them
// (the child allocates and frees blobs as fast as it can) leave no name in
// /dev/shm: the segment never has one to leave.
TEST_F(BlobShmTest, ProcessKilledWhileAllocatingLeavesNoName) {
    const int kKills = 50;
    const unsigned long kBlobBytes = 64 * 1024;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayUs(0, 3000);
    int leftBehind = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child loops forever, making and destroying a blob and an aux blob each round, with
        // the blob size cycling through seven values (64 KiB plus 0 to 6 pages). It writes one
        // byte after its first complete round, so the kill only comes once allocation is known to
        // work.
        if (child == 0) {
            ::close(ready[0]);
            bool told = false;
            for (unsigned long round = 0;; ++round) {
                VexaBlob blob;
                VexaAuxBlob aux(vexa::AUX_TYPE_TIMETAKEN);
                if (blob.allocate(kBlobBytes + (round % 7) * 4096) != 0 || aux.allocate(300) != 0) {
                    ::_exit(3);
                }
                static_cast<char*>(blob.getData())[0] = 1;
                if (!told) {
                    told = ::write(ready[1], "r", 1) == 1;
                }
            }
        }
        ::close(ready[1]);
        char byte = 0;
        // The parent closed its own write end first, so this read returns 0 instead of blocking
        // when the child exits without writing; running is then false and the assert below fails.
        const bool running = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        // A random delay of 0 to 3000 microseconds spreads the kills over different points of the
        // allocate and free cycle across the 50 runs.
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(running && WIFSIGNALED(status)) << "the child could not allocate: " << status;
        const std::string prefix = "vexa_" + std::to_string(child) + "_";
        // Leaks are summed rather than asserted per run, so all 50 kills happen before the single
        // check at the end.
        leftBehind += segmentCount(prefix);
        removeSegments(prefix);  // a failed run leaves the machine as it found it
    }
    EXPECT_EQ(leftBehind, 0) << "names left by " << kKills << " kills";
}

TEST_F(BlobShmTest, ReallocateStartsFromAFreshSegment) {
    SegmentBaseline baseline;
    VexaBlob blob;
    ASSERT_EQ(blob.allocate(4096), 0);
    std::memset(blob.getData(), 0x11, 4096);
    ASSERT_EQ(blob.reallocate(2 * 4096), 0);
    EXPECT_EQ(blob.getSize(), 2u * 4096);
    // The grown blob reads 0 where the old bytes were 0x11, so reallocate does not copy contents;
    // exactly one extra /dev/shm mapping shows the old segment's mapping is already gone.
    EXPECT_EQ(static_cast<unsigned char*>(blob.getData())[0], 0);
    EXPECT_EQ(mappingCount("/dev/shm/"), baseline.shmMappings + 1);
    EXPECT_EQ(segmentCount(processSegmentPrefix()), baseline.segments);
}

// Every label of a blob, even of the same blob on the same thread, has a
// random part of its own, so log lines tell its segments apart.
TEST_F(BlobShmTest, NamesCannotBeForeseen) {
    SegmentBaseline baseline;
    VexaBlob blob;
    std::set<std::string> names;
    // Each round records the label shmName() gives now and the label of the segment that
    // reallocate then makes. 16 rounds times 2 must give 32 distinct strings, so no label repeats
    // even on one blob and one thread.
    for (int i = 0; i < 16; ++i) {
        const std::string name = VexaImplAccess::blob(blob)->shmName();
        EXPECT_TRUE(endsInRandomPart(name)) << name;
        names.insert(name);
        ASSERT_EQ(blob.reallocate(64), 0);
        names.insert(VexaImplAccess::blob(blob)->get()->shmName);
    }
    EXPECT_EQ(names.size(), 32u);
}

TEST_F(BlobShmTest, HeldRecordKeepsSegmentUntilDropped) {
    SegmentBaseline baseline;
    std::shared_ptr<const vexa::VexaBuffer> held;
    {
        VexaBlob blob;
        ASSERT_EQ(blob.allocate(4096), 0);
        held = VexaImplAccess::blob(blob)->get();
    }
    // The record, not the blob, keeps the segment alive: after the blob is destroyed the held
    // descriptor still answers fstat and its file still has one mapping, and both go only when the
    // last reference is reset.
    struct stat st;
    ASSERT_EQ(::fstat(held->fd, &st), 0) << "the descriptor a request carries stays open";
    EXPECT_EQ(mappingCountOf(st), 1);
    held.reset();
    EXPECT_EQ(mappingCountOf(st), 0);
    baseline.expectNothingLeft();
}

}  // namespace
