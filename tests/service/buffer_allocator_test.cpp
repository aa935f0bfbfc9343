// The service's ION import and release over the stand-in allocator.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <ion/ion.h>

#include "service/src/BufferAllocator.h"
#include "tests/service/support/ServiceTestHelpers.h"

using vexa::BufferAllocator;
using vexa::VexaBuffer;

namespace {

int countMappings(const std::string& text) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int count = 0;
    while (std::getline(maps, line))
        count += line.find(text) != std::string::npos;
    return count;
}

// A client-side buffer: allocated and shared as the client library does.
struct ClientBuffer {
    explicit ClientBuffer(size_t size) {
        ionFd = ion_open();
        EXPECT_EQ(ion_alloc_only(ionFd, size, 0, 0x10, 0, &handle, nullptr, nullptr), 0);
        EXPECT_EQ(ion_share(ionFd, handle, &shareFd), 0);
    }
    ~ClientBuffer() {
        if (shareFd > 0)
            close(shareFd);
        ion_free(ionFd, handle);
        ion_close(ionFd);
    }
    // What arrives in the service: its own descriptor of the buffer.
    int received() const { return fcntl(shareFd, F_DUPFD_CLOEXEC, 0); }
    int ionFd = -1;
    int handle = 0;
    int shareFd = -1;
};

class BufferAllocatorTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const char* v :
             {"VEXA_ION_STANDIN_FAIL_OPEN", "VEXA_ION_STANDIN_FAIL_IMPORT", "VEXA_ION_STANDIN_FAIL_GET_INFO"})
            unsetenv(v);
    }
};

TEST_F(BufferAllocatorTest, ImportMapsBufferWithIonLength) {
    BufferAllocator allocator;
    ClientBuffer client(4096);
    int fd = client.received();
    VexaBuffer buffer;
    buffer.memType = vexa::VEXA_BUFFER_ION;
    buffer.size = 1000;  // what the client claimed
    ASSERT_EQ(allocator.import(fd, &buffer), 0);
    EXPECT_EQ(buffer.size, 4096u);
    EXPECT_EQ(buffer.fd, fd);
    EXPECT_GT(buffer.ionHandle, 0);
    ASSERT_NE(buffer.address, nullptr);
    static_cast<char*>(buffer.address)[4095] = 'z';
    auto* view = static_cast<char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, client.shareFd, 0));
    EXPECT_EQ(view[4095], 'z');
    munmap(view, 4096);

    int handles = ion_standin_live_handles();
    EXPECT_EQ(allocator.free(&buffer), 0);
    EXPECT_EQ(buffer.fd, 0);
    EXPECT_FALSE(vexa_test::isOpen(fd));
    EXPECT_EQ(ion_standin_live_handles(), handles - 1);
}

TEST_F(BufferAllocatorTest, InvalidArgumentsGiveMinusFive) {
    BufferAllocator allocator;
    VexaBuffer buffer;
    EXPECT_EQ(allocator.import(0, &buffer), -5);
    EXPECT_EQ(allocator.import(-3, &buffer), -5);
    EXPECT_EQ(allocator.import(1, nullptr), -5);
    EXPECT_EQ(allocator.free(nullptr), -5);
    VexaBuffer empty;
    EXPECT_EQ(allocator.free(&empty), 0);
}

// A task that ended before its buffer was mapped still closes the received
// descriptor.
TEST_F(BufferAllocatorTest, FreeOfUnmappedBufferClosesDescriptor) {
    BufferAllocator allocator;
    ClientBuffer client(64);
    VexaBuffer buffer;
    buffer.fd = client.received();
    int fd = buffer.fd;
    EXPECT_EQ(allocator.free(&buffer), 0);
    EXPECT_EQ(buffer.fd, 0);
    EXPECT_FALSE(vexa_test::isOpen(fd));
}

// Every failure after a successful import releases the handle again and
// leaves the buffer untouched.
TEST_F(BufferAllocatorTest, FailedImportLeavesNothingImported) {
    BufferAllocator allocator;
    int readOnly = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);  // a file that cannot be mapped writable
    int empty = memfd_create("h4_empty", MFD_CLOEXEC);            // length 0: mmap refuses
    ClientBuffer client(64);
    int good = client.received();
    struct Case {
        const char* what;
        int fd;
        const char* failSwitch;
    } cases[] = {
        {"get_info fails", good, "VEXA_ION_STANDIN_FAIL_GET_INFO"},
        {"import fails", good, "VEXA_ION_STANDIN_FAIL_IMPORT"},
        {"mmap of empty buffer", empty, nullptr},
        {"mmap of read-only file", readOnly, nullptr},
    };
    for (const Case& c : cases) {
        if (c.failSwitch)
            setenv(c.failSwitch, "1", 1);
        int handles = ion_standin_live_handles();
        VexaBuffer buffer;
        buffer.size = 64;
        EXPECT_EQ(allocator.import(c.fd, &buffer), -104) << c.what;
        EXPECT_EQ(ion_standin_live_handles(), handles) << c.what;
        EXPECT_EQ(buffer.address, nullptr) << c.what;
        EXPECT_EQ(buffer.ionHandle, 0) << c.what;
        EXPECT_EQ(buffer.size, 64u) << c.what;
        EXPECT_TRUE(vexa_test::isOpen(c.fd)) << c.what << ": the caller still owns the descriptor";
        if (c.failSwitch)
            unsetenv(c.failSwitch);
    }
    close(good);
    close(empty);
    close(readOnly);
}

// Without an ION device the service keeps going: imports fail with -104. A
// device that could not be opened at first (say, at the descriptor limit) is
// opened by the next import once it can be.
TEST_F(BufferAllocatorTest, IonOpenFailureFailsImportsOnlyWhileItLasts) {
    ClientBuffer client(64);
    setenv("VEXA_ION_STANDIN_FAIL_OPEN", "1", 1);
    BufferAllocator allocator;
    EXPECT_LT(allocator.getIonFd(), 0);
    int fd = client.received();
    VexaBuffer buffer;
    EXPECT_EQ(allocator.import(fd, &buffer), -104);
    EXPECT_EQ(allocator.free(&buffer), 0);
    unsetenv("VEXA_ION_STANDIN_FAIL_OPEN");
    VexaBuffer later;
    ASSERT_EQ(allocator.import(fd, &later), 0);
    EXPECT_GT(allocator.getIonFd(), 0);
    EXPECT_EQ(allocator.free(&later), 0);  // closes fd
}

// Many tasks' worth of import and release leave no descriptor, mapping or
// handle behind.
TEST_F(BufferAllocatorTest, ThousandImportsAndFreesLeakNothing) {
    BufferAllocator allocator;
    ClientBuffer client(4096);
    int handles = ion_standin_live_handles();
    int mappings = countMappings("vexa_ion_buffer");
    int probe = dup(0);
    close(probe);
    for (int i = 0; i < 1000; ++i) {
        VexaBuffer buffer;
        ASSERT_EQ(allocator.import(client.received(), &buffer), 0);
        ASSERT_EQ(allocator.free(&buffer), 0);
    }
    int after = dup(0);
    EXPECT_EQ(after, probe) << "lowest free descriptor unchanged";
    close(after);
    EXPECT_EQ(ion_standin_live_handles(), handles);
    EXPECT_EQ(countMappings("vexa_ion_buffer"), mappings);
}

}  // namespace
