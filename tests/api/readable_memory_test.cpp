// Whether lent memory can be read, asked of the kernel: each kind of
// unreadable page is found at its offset without the process touching it,
// also where a sandbox refuses the cross-process read the probe asks first.
#include "api/src/ReadableMemory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/common/TempDir.h"

namespace {

using vexa::MemoryProbe;
using vexa::probeReadable;

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Four pages: three readable, then one that is `last` (unmapped, PROT_NONE,
// or a file's page past its end). The probed range starts a little into the
// first page, as a buffer does.
class Region {
public:
    enum Last { Readable, Unmapped, NoAccess, PastFileEnd };

    Region(Last last, const std::string& file) {
        if (last == PastFileEnd) {
            fd_ = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(3 * kPage)) != 0)
                return;
            base_ = mmap(nullptr, 4 * kPage, PROT_READ, MAP_SHARED, fd_, 0);
        } else {
            base_ = mmap(nullptr, 4 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        }
        if (base_ == MAP_FAILED) {
            base_ = nullptr;
            return;
        }
        char* fourth = static_cast<char*>(base_) + 3 * kPage;
        if (last == Unmapped)
            munmap(fourth, kPage);
        if (last == NoAccess)
            mprotect(fourth, kPage, PROT_NONE);
    }
    ~Region() {
        if (base_ != nullptr)
            munmap(base_, 4 * kPage);
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return base_ != nullptr; }
    const char* start() const { return static_cast<const char*>(base_) + 16; }
    // From start() to the end of the fourth page.
    size_t span() const { return 4 * kPage - 16; }

private:
    void* base_ = nullptr;
    int fd_ = -1;
};

// The table of cases; "" when every case came out right, else what did not.
std::string checkCases(const std::string& file) {
    struct Case {
        const char* label;
        Region::Last last;
        bool wholeSpan;  // else only the three readable pages
        MemoryProbe::Result result;
    };
    const Case cases[] = {
        {"readable", Region::Readable, true, MemoryProbe::Readable},
        {"three pages of an unmapped fourth", Region::Unmapped, false, MemoryProbe::Readable},
        {"past the end into an unmapped page", Region::Unmapped, true, MemoryProbe::Unreadable},
        {"past the end into a PROT_NONE page", Region::NoAccess, true, MemoryProbe::Unreadable},
        {"past the end of the file mapped", Region::PastFileEnd, true, MemoryProbe::Unreadable},
    };
    std::string failures;
    for (const Case& c : cases) {
        Region region(c.last, file);
        if (!region.ok()) {
            failures += std::string(c.label) + ": no region; ";
            continue;
        }
        const size_t size = c.wholeSpan ? region.span() : region.span() - kPage;
        const MemoryProbe probe = probeReadable(region.start(), size);
        if (probe.result != c.result) {
            failures += std::string(c.label) + ": result " + std::to_string(probe.result) + " errno " +
                        std::strerror(probe.error) + "; ";
        } else if (c.result == MemoryProbe::Unreadable && probe.firstUnreadable != 3 * kPage - 16) {
            failures +=
                std::string(c.label) + ": first unreadable byte " + std::to_string(probe.firstUnreadable) + "; ";
        }
    }
    Region gone(Region::Unmapped, file);
    const MemoryProbe unmapped = probeReadable(gone.start() + 3 * kPage, kPage - 16);
    if (unmapped.result != MemoryProbe::Unreadable || unmapped.firstUnreadable != 0)
        failures += "wholly unmapped: not unreadable from byte 0; ";
    return failures;
}

TEST(ReadableMemoryTest, FindsTheFirstUnreadablePageOfEachKind) {
    vexa_test::TempDir dir;
    EXPECT_EQ("", checkCases(dir.file("mapped")));
    EXPECT_EQ(MemoryProbe::Readable, probeReadable(nullptr, 0).result);
}

// A sandbox that refuses process_vm_readv (EPERM, as container profiles do):
// the probe asks through a pipe instead, with the same answers. Run in a
// child, whose filter goes with it.
TEST(ReadableMemoryTest, AnswersTheSameWhereTheCrossProcessReadIsRefused) {
    vexa_test::TempDir dir;
    const std::string file = dir.file("mapped");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_readv, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0)
            _exit(2);
        char byte = 0;
        iovec local{&byte, 1};
        iovec remote{&byte, 1};
        if (syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0) != -1 || errno != EPERM)
            _exit(3);
        const std::string failures = checkCases(file);
        if (!failures.empty()) {
            std::fprintf(stderr, "%s\n", failures.c_str());
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "2: no filter, 3: the read not refused, 1: a case came out wrong";
}

}  // namespace
