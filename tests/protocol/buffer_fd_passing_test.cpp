// Buffers shared with another process: an ION stand-in descriptor passed over
// the socket, and a POSIX shared-memory segment opened by name, both map the
// same pages in a forked child; repeated pass-and-release leaks nothing.
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstring>

#include <ion/ion.h>

#include "utils/ShareMemory.h"
#include "tests/protocol/socket_test_helpers.h"

using IPC::ConnectionUDS;
using IPC::Poller;
using vexatest::TempDir;

namespace {

// Both the ION allocation and the shared-memory segment use this size, and the first child refuses
// an imported buffer whose reported length differs from it.
constexpr size_t kSize = 8192;

// Forks a child that connects to the listener at path and exits with
// body(connection) (0 = every check passed).
template <class Body>
pid_t forkChild(const std::string& path, Body body) {
    // Only the child runs this branch. It builds its own Poller and connection, so nothing of the
    // parent's connection state is used after fork. Exit code 100 means the connect failed and 101
    // means an exception left body.
    pid_t child = fork();
    if (child == 0) {
        int status = 100;
        try {
            Poller poller;
            ConnectionUDS connection(&poller);
            if (connection.connect(path))
                status = body(connection);
            connection.close();
        } catch (...) {
            status = 101;
        }
        // _exit skips atexit handlers and static destructors, so the child never runs the parent's
        // gtest teardown or reporting.
        _exit(status);
    }
    return child;
}

int waitChild(pid_t child) {
    int status = -1;
    waitpid(child, &status, 0);
    // A child killed by a signal yields 200 plus the signal number, for example 211 for SIGSEGV.
    // This can never be 0 and stays apart from body's own codes and from 100 and 101.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

// The listener is created and listening in the constructor, before any fork, so a forked child's
// connect finds the path in place. accept hands back a new heap connection for the one peer.
struct Server {
    explicit Server(const std::string& path) : listener(&poller) {
        listener.create(path, IPC::AccessAttribute("", "", 0600));
        listener.listen();
    }
    ConnectionUDS* accept() {
        auto* connection = new ConnectionUDS(&poller);
        connection->accept(&listener);
        return connection;
    }
    ~Server() { listener.close(); }
    Poller poller;
    ConnectionUDS listener;
};

TEST(BufferFdPassingTest, IonDescriptorMapsSamePagesInChild) {
    TempDir dir;
    std::string path = dir.file("ion.sock");
    Server server(path);

    int ionFd = ion_open();
    ASSERT_GE(ionFd, 0);
    int handle = 0;
    ASSERT_EQ(ion_alloc_only(ionFd, kSize, 0, 0x10, 0, &handle, nullptr, nullptr), 0);
    int shareFd = -1;
    ASSERT_EQ(ion_share(ionFd, handle, &shareFd), 0);
    // The fill byte is i*7 cut to eight bits, so i = 40 gives 280, which is stored as 24. The
    // child checks exactly this pattern.
    auto* data = static_cast<unsigned char*>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, shareFd, 0));
    ASSERT_NE(data, MAP_FAILED);
    for (size_t i = 0; i < kSize; ++i)
        data[i] = static_cast<unsigned char>(i * 7);

    // The child receives the descriptor, imports it as the service does,
    // checks the parent's bytes and answers through the same pages.
    pid_t pid = forkChild(path, [](ConnectionUDS& connection) {
        // Return codes 1, 2 and 3 show which step failed: import or size check, mapping, or
        // content.
        int fd = -1;
        connection.read(fd);
        int ion = ion_open();
        int imported = 0;
        size_t length = 0;
        if (ion_import(ion, fd, &imported) != 0 || ion_get_info(ion, imported, nullptr, nullptr, &length) != 0 ||
            length != kSize)
            return 1;
        auto* mapped = static_cast<unsigned char*>(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (mapped == MAP_FAILED)
            return 2;
        for (size_t i = 0; i < kSize; ++i)
            if (mapped[i] != static_cast<unsigned char>(i * 7))
                return 3;
        // MAP_SHARED over the same pages makes this byte appear in the parent's mapping, which the
        // parent checks after the child exits.
        mapped[0] = 0xAB;
        munmap(mapped, length);
        connection.write("done", 4);
        return 0;
    });
    ASSERT_GT(pid, 0);
    ConnectionUDS* peer = server.accept();
    peer->write(shareFd);
    char done[4];
    // Blocking on the child's four-byte reply before waitChild ensures the child has written and
    // unmapped before the parent looks at data[0].
    peer->read(done, 4, nullptr);
    ASSERT_EQ(waitChild(pid), 0);
    EXPECT_EQ(data[0], 0xAB) << "the child's write reaches the parent's mapping";
    // Release runs in reverse order of setup: mapping, shared descriptor, handle, then the ION
    // device.
    munmap(data, kSize);
    close(shareFd);
    ion_free(ionFd, handle);
    ion_close(ionFd);
}

TEST(BufferFdPassingTest, SharedMemoryByNameMapsSamePagesInChild) {
    TempDir dir;
    std::string path = dir.file("shm.sock");
    Server server(path);
    // The pid in the name keeps test processes running at once from sharing a segment.
    std::string name = "vexa_h4test_" + std::to_string(getpid());
    vexa::ShareMemory segment;
    auto* data = static_cast<unsigned char*>(segment.create(name.c_str(), kSize));
    ASSERT_NE(data, nullptr);
    std::memset(data, 0x5A, kSize);

    pid_t pid = forkChild(path, [&](ConnectionUDS& connection) {
        char got[64] = {};
        // The child's copy of name gives the exact length the parent sends. The zeroed 64-byte
        // buffer leaves got NUL-terminated for names shorter than 64 characters.
        connection.read(got, static_cast<int>(name.size()), nullptr);
        vexa::ShareMemory opened;
        auto* mapped = static_cast<unsigned char*>(opened.open(got, kSize));
        if (mapped == nullptr)
            return 1;
        for (size_t i = 0; i < kSize; ++i)
            if (mapped[i] != 0x5A)
                return 2;
        mapped[kSize - 1] = 0x11;
        opened.reset();  // not the owner: the name stays
        connection.write("k", 1);
        return 0;
    });
    ASSERT_GT(pid, 0);
    ConnectionUDS* peer = server.accept();
    // The name goes without its terminator; the child reads exactly name.size() bytes.
    peer->write(name.data(), static_cast<int>(name.size()));
    char done;
    peer->read(&done, 1, nullptr);
    ASSERT_EQ(waitChild(pid), 0);
    EXPECT_EQ(data[kSize - 1], 0x11);
    // The creator still holds its name after the child's opener was reset.
    EXPECT_STREQ(segment.getName(), name.c_str());
    segment.reset();
}

// The service's side of many tasks: receive a descriptor, import, map, release.
TEST(BufferFdPassingTest, PassAndReleaseThousandTimesLeaksNothing) {
    TempDir dir;
    vexatest::ConnectedPair pair(dir.file("leak.sock"));
    int ionFd = ion_open();
    ASSERT_GE(ionFd, 0);
    // Baselines are taken after ion_open, so the device's own descriptor is not counted as a leak.
    int descriptorsBefore = vexatest::countOpenDescriptors();
    int mappingsBefore = vexatest::countMappings("vexa_ion_buffer");
    for (int i = 0; i < 1000; ++i) {
        int handle = 0, shareFd = -1;
        ASSERT_EQ(ion_alloc_only(ionFd, 4096, 0, 0x10, 0, &handle, nullptr, nullptr), 0);
        ASSERT_EQ(ion_share(ionFd, handle, &shareFd), 0);
        // The server receives a new descriptor for the same buffer, so each round holds two
        // descriptors and two handles, and all four are released below.
        pair.client->write(shareFd);
        int received = -1;
        pair.server->read(received);
        int imported = 0;
        size_t length = 0;
        ASSERT_EQ(ion_import(ionFd, received, &imported), 0);
        ASSERT_EQ(ion_get_info(ionFd, imported, nullptr, nullptr, &length), 0);
        void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, received, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        munmap(mapped, length);
        ion_free(ionFd, imported);
        close(received);
        close(shareFd);
        ion_free(ionFd, handle);
    }
    EXPECT_EQ(vexatest::countOpenDescriptors(), descriptorsBefore);
    EXPECT_EQ(vexatest::countMappings("vexa_ion_buffer"), mappingsBefore);
    // No handle from any of the 1000 rounds may remain live once both frees ran in each round.
    EXPECT_EQ(ion_standin_live_handles(), 0);
    ion_close(ionFd);
}

// A peer that sends two descriptors in one message is refused and neither
// stays open here.
TEST(BufferFdPassingTest, RefusedDescriptorMessageLeavesNothingOpen) {
    TempDir dir;
    vexatest::ConnectedPair pair(dir.file("two.sock"));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int data = 1;
    iovec vector{&data, sizeof(data)};
    // The buffer has room for two ints and is aligned for cmsghdr, so CMSG_FIRSTHDR and CMSG_DATA
    // give aligned pointers into it.
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_LEN(2 * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(2 * sizeof(int));
    std::memcpy(CMSG_DATA(header), fds, sizeof(fds));
    // Only the four payload bytes count toward sendmsg's result; the two descriptors travel as one
    // SCM_RIGHTS record.
    ASSERT_EQ(sendmsg(pair.client->nativeHandle(), &message, 0), 4);
    close(fds[0]);
    close(fds[1]);
    // The baseline is taken after the local pipe ends are closed, so any received descriptor left
    // open by the refused read would raise the count.
    int before = vexatest::countOpenDescriptors();
    int fd = -1;
    EXPECT_THROW(pair.server->read(fd), std::runtime_error);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(vexatest::countOpenDescriptors(), before);
}

}  // namespace
