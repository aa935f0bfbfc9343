// Whom a member's application talks to and what the member who started the
// service can do to it: a member's listener at the service's socket gets no
// byte of another client, the service's memory is closed to its own user,
// and a stopped service is told of within seconds. Runs the installed
// service on the stand-in accelerators, with users made for the test.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/api_e2e/support/MembersService.h"
#include "tests/api_e2e/support/StandinInference.h"
#include "tests/common/RawClient.h"
#include "tests/common/TestWait.h"
#include "tests/e2e/support/ChildProcess.h"
#include "tests/e2e/support/ServiceHarness.h"
#include "tests/e2e/support/ThrowawayUsers.h"
#include "utils/ProcessInfo.h"
#include "vexa/VexaApi.h"

namespace {

using e2e::ServiceHarness;
using e2e::TestUser;
using e2e::ThrowawayUsers;
using vexa_test::kServiceSocket;
using IdentClock = std::chrono::steady_clock;

const int kIdentTimeoutMs = vexa_api_e2e::kMembersServiceTimeoutMs;
constexpr uint32_t kIdentTensorBytes = 256;

// How a member's impostor takes the service's socket path.
enum class Takeover {
    // Renames a listener of its own over the path whenever the file there
    // is not its own.
    kRenameOver,
    // Swaps its listener with whatever is at the path, every 0.5 ms.
    kExchange,
};

// The impostor: takes the path as `how` says and reads whatever its
// listeners' clients send, adding the bytes to `*bytesRead`, until killed.
int identImpostor(Takeover how, std::atomic<long>* bytesRead) {
    const std::string beside = std::string(kServiceSocket) + ".impostor";
    std::vector<int> listeners;
    std::vector<int> clients;
    int exchanged = -1;
    for (;;) {
        if (how == Takeover::kRenameOver) {
            struct stat st;
            if (lstat(kServiceSocket, &st) != 0 || st.st_uid != getuid()) {
                unlink(beside.c_str());
                const int fd = e2e::listenAt(beside.c_str());
                // Open to every client, as the service's own is to the group.
                chmod(beside.c_str(), 0666);
                if (fd >= 0 && rename(beside.c_str(), kServiceSocket) == 0) {
                    fcntl(fd, F_SETFL, O_NONBLOCK);
                    listeners.push_back(fd);
                } else if (fd >= 0) {
                    close(fd);
                }
            }
        } else {
            if (exchanged < 0) {
                unlink(beside.c_str());
                exchanged = e2e::listenAt(beside.c_str());
                if (exchanged < 0 || chmod(beside.c_str(), 0666) != 0)
                    return 1;
                fcntl(exchanged, F_SETFL, O_NONBLOCK);
                listeners.push_back(exchanged);
            }
            syscall(SYS_renameat2, AT_FDCWD, kServiceSocket, AT_FDCWD, beside.c_str(), 2 /* RENAME_EXCHANGE */);
            usleep(500);
        }
        // Old listeners are kept a while: clients may still queue on them.
        while (listeners.size() > 64) {
            close(listeners.front());
            listeners.erase(listeners.begin());
        }
        for (int listener : listeners) {
            for (int client; (client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
                clients.push_back(client);
        }
        for (size_t i = 0; i < clients.size();) {
            char buffer[4096];
            const ssize_t got = read(clients[i], buffer, sizeof(buffer));
            if (got > 0) {
                bytesRead->fetch_add(got);
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                close(clients[i]);
                clients.erase(clients.begin() + static_cast<long>(i));
                continue;
            }
            ++i;
        }
    }
}

// Runs `body` as `user` in a child pid namespace with a /proc of its own
// that shares /var/tmp, as a container's process does; its pid (the
// namespace's first process, which ends with the body's result).
pid_t runInChildPidNamespace(const TestUser& user, const std::function<int()>& body) {
    return e2e::forkChild([&] {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 90;
        const pid_t inside = fork();
        if (inside < 0)
            return 91;
        if (inside == 0) {
            // Its end ends the namespace, and the test's kill ends it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                _exit(92);
            const pid_t app = ThrowawayUsers::runAs(user, body);
            _exit(ServiceHarness::waitChild(app, 2 * kIdentTimeoutMs));
        }
        int status = 0;
        while (waitpid(inside, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 93;
    });
}

class ServiceIdentityTest : public vexa_api_e2e::MembersServiceTest {};

// Member A's application started the service and member B's application
// runs inferences in shared memory: A cannot read the service's memory,
// environment or descriptors, nor attach to it.
TEST_F(ServiceIdentityTest, TheMemberWhoStartedTheServiceCannotReadIt) {
    const pid_t service = serviceOfMemberA();
    ASSERT_GT(service, 0);
    pid_t inferring = -1;
    env_.captured([&] {
        inferring = ThrowawayUsers::runAs(users_.memberB(), [&] {
            ::setenv("VEXA_ION_STANDIN_FAIL_OPEN", "1", 1);
            return vexa_api_e2e::checkedMemberApplication(users_.memberB().name);
        });
    });
    const std::string proc = "/proc/" + std::to_string(service) + "/";
    pid_t reader = ThrowawayUsers::runAs(users_.memberA(), [&] {
        int opened = 0;
        for (const char* entry : {"mem", "environ"}) {
            const int fd = open((proc + entry).c_str(), O_RDONLY);
            if (fd >= 0) {
                close(fd);
                opened |= 1;
            }
        }
        char target[256];
        if (readlink((proc + "fd/0").c_str(), target, sizeof(target)) >= 0)
            opened |= 2;
        errno = 0;
        if (ptrace(PTRACE_ATTACH, service, nullptr, nullptr) == 0 || errno != EPERM)
            opened |= 4;
        errno = 0;
        if (ptrace(PTRACE_SEIZE, service, nullptr, nullptr) == 0 || errno != EPERM)
            opened |= 8;
        return opened;
    });
    EXPECT_EQ(0, ServiceHarness::waitChild(reader, kIdentTimeoutMs))
        << "1: mem or environ opened, 2: a descriptor read, 4/8: attached or not refused with EPERM";
    EXPECT_EQ(0, ServiceHarness::waitChild(inferring, 2 * kIdentTimeoutMs)) << env_.output();
    // Still A's process, and it still serves A.
    EXPECT_EQ(users_.memberA().uid, vexa::identifyProcess(service).uid);
    EXPECT_EQ(0, applicationOf(users_.memberA())) << env_.output();
    EXPECT_EQ(std::vector<pid_t>({service}), env_.services());
}

// Continues a stopped service when the test ends, however it ends.
struct IdentContinueAtEnd {
    pid_t pid;
    ~IdentContinueAtEnd() { kill(pid, SIGCONT); }
};

// Member A stops its service (SIGSTOP): member B's new application ends
// within 20 s with an "Error: " line naming the stopped process and its
// user, and so does a running application of B's waiting on an inference.
TEST_F(ServiceIdentityTest, AStoppedServiceIsToldOfWithinSeconds) {
    const pid_t service = serviceOfMemberA();
    ASSERT_GT(service, 0);
    IdentContinueAtEnd continueAtEnd{service};

    // B's running application: ready to infer, then told to go.
    int ready[2];
    int go[2];
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(go, O_CLOEXEC));
    pid_t running = -1;
    env_.captured([&] {
        running = ThrowawayUsers::runAs(users_.memberB(), [&] {
            close(ready[0]);
            close(go[1]);
            int result = 0;
            {
                vexa::VexaClient client(users_.memberB().name + "_running", {});
                std::shared_ptr<vexa::VexaGraph> graph;
                const std::vector<unsigned char> bytes = vexa_api_e2e::standinGraph(kIdentTensorBytes, 200, 55);
                vexa::VexaBlob input;
                vexa::VexaBlob output;
                result = vexa_api_e2e::prepareInference(client, users_.memberB().name + "_running", bytes,
                                                        kIdentTensorBytes, &graph, input, output);
                e2e::writePipe(ready[1], result == 0 ? "r" : "f");
                close(ready[1]);
                char byte;
                if (result == 0 && read(go[0], &byte, 1) == 1)
                    result = vexa_api_e2e::inferChecked(client, graph, input, output, kIdentTensorBytes, 1, 13);
                else
                    result = 50;
            }
            std::fflush(nullptr);
            return result;
        });
    });
    close(ready[1]);
    close(go[0]);
    ASSERT_EQ("r", e2e::readPipe(ready[0])) << env_.output();
    close(ready[0]);

    pid_t stopper = ThrowawayUsers::runAs(users_.memberA(), [&] { return kill(service, SIGSTOP) == 0 ? 0 : 1; });
    ASSERT_EQ(0, ServiceHarness::waitChild(stopper, kIdentTimeoutMs));
    ASSERT_TRUE(vexa_test::eventually([&] { return vexa::processState(service) == 'T'; }));

    const long long from = env_.outputSize();
    auto begin = IdentClock::now();
    e2e::writePipe(go[1], "g");
    close(go[1]);
    EXPECT_NE(0, ServiceHarness::waitChild(running, 20000)) << "the running application";
    const int newStatus = applicationOf(users_.memberB(), 20000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(IdentClock::now() - begin).count();
    EXPECT_NE(-1, newStatus) << "the new application did not end within 20 s";
    EXPECT_NE(0, newStatus);
    EXPECT_LT(took, 30000);
    const std::string output = env_.output().substr(static_cast<size_t>(from));
    const std::string named = "Error: the VEXA Service, process " + std::to_string(service);
    EXPECT_EQ(2, env_.countInOutput(named)) << output;
    EXPECT_NE(std::string::npos, output.find("user " + users_.memberA().name)) << output;
    EXPECT_NE(std::string::npos, output.find("is stopped (state T")) << output;
    kill(running, SIGKILL);
    ServiceHarness::waitChild(running, kIdentTimeoutMs);
}

class ServiceIdentityTakeoverTest : public ServiceIdentityTest, public testing::WithParamInterface<Takeover> {};

// Member B puts listeners of its own at the service's socket path (renamed
// over it whenever the file there is not B's, or swapped with it every
// 0.5 ms): new clients of member C in the service's pid namespace are
// served by the service (at least 38 of 40 within 10 s each), clients in a
// child pid namespace, where A's service cannot be seen, refuse every
// listener and say why, and no byte of any client reaches B's listeners.
TEST_P(ServiceIdentityTakeoverTest, AMembersListenerGetsNoClientsBytes) {
    const pid_t service = serviceOfMemberA();
    ASSERT_GT(service, 0);
    void* shared = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, shared);
    auto* bytesRead = new (shared) std::atomic<long>(0);
    pid_t impostor = ThrowawayUsers::runAs(users_.memberB(), [&] { return identImpostor(GetParam(), bytesRead); });
    ASSERT_GT(impostor, 0);
    int served = 0;
    std::string slow;
    long long slowest = 0;
    for (int client = 0; client < 40; ++client) {
        const auto begin = IdentClock::now();
        const int status = applicationOf(users_.memberC(), 30000);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(IdentClock::now() - begin).count();
        slowest = std::max<long long>(slowest, took);
        if (status == 0 && took <= 10000)
            ++served;
        else
            slow += " " + std::to_string(status) + "/" + std::to_string(took) + "ms";
    }
    std::printf("%d of 40 new clients served within 10 s; the slowest took %lld ms\n", served, slowest);
    EXPECT_LE(38, served) << "not served within 10 s (status/time):" << slow;
    const long long from = env_.outputSize();
    for (int client = 0; client < 2; ++client)
        EXPECT_NE(0, applicationOf(users_.memberC(), 60000, runInChildPidNamespace));
    EXPECT_NE(std::string::npos, env_.output().find("pid namespace this client cannot see", static_cast<size_t>(from)))
        << env_.output().substr(static_cast<size_t>(from));
    kill(impostor, SIGKILL);
    ServiceHarness::waitChild(impostor, kIdentTimeoutMs);
    EXPECT_EQ(0, bytesRead->load()) << "bytes of clients read by the impostor";
    EXPECT_EQ(std::vector<pid_t>({service}), env_.services());
    munmap(shared, sizeof(std::atomic<long>));
}

// Beside member B's listeners, a service of root serves clients in a child
// pid namespace, which cannot see it but trust root's listener, and none of
// their bytes reaches B's listeners.
TEST_P(ServiceIdentityTakeoverTest, ARootServiceServesClientsThatCannotSeeIt) {
    ASSERT_TRUE(env_.startService()) << env_.harness().log();
    void* shared = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, shared);
    auto* bytesRead = new (shared) std::atomic<long>(0);
    pid_t impostor = ThrowawayUsers::runAs(users_.memberB(), [&] { return identImpostor(GetParam(), bytesRead); });
    ASSERT_GT(impostor, 0);
    // A connection still queued on a listener the service replaces at that
    // moment is reset before its registration is answered; the application
    // then fails its initialisation (2) and is started again, as a user
    // would. Wrong bytes fail with another step and are never tried again.
    for (int client = 0; client < 3; ++client) {
        int status = applicationOf(users_.memberC(), 60000, runInChildPidNamespace);
        if (status == 2)
            status = applicationOf(users_.memberC(), 60000, runInChildPidNamespace);
        EXPECT_EQ(0, status) << env_.output();
    }
    kill(impostor, SIGKILL);
    ServiceHarness::waitChild(impostor, kIdentTimeoutMs);
    EXPECT_EQ(0, bytesRead->load()) << "bytes of clients read by the impostor";
    munmap(shared, sizeof(std::atomic<long>));
}

INSTANTIATE_TEST_SUITE_P(Takeovers, ServiceIdentityTakeoverTest,
                         testing::Values(Takeover::kRenameOver, Takeover::kExchange),
                         [](const testing::TestParamInfo<Takeover>& info) {
                             return std::string(info.param == Takeover::kRenameOver ? "RenamedOver" : "Exchanged");
                         });

}  // namespace
