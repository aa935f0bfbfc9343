// Tensors of every member of the service's group work with a service that
// root or any member started, in ION and in shared memory alike, and stay
// their owner's: another member cannot open a member's segments, and a user
// outside the group cannot stop a member's blobs by taking their names
// first. Runs the installed service on the stand-in accelerators, whose
// results depend on their input, with users made for the test.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/src/ImplAccess.h"
#include "api/src/VexaBlobImpl.h"
#include "tests/api_e2e/support/BlobMemory.h"
#include "tests/api_e2e/support/ClientEnvironment.h"
#include "tests/api_e2e/support/InferenceSetup.h"
#include "tests/e2e/support/ChildProcess.h"
#include "tests/api_e2e/support/StandinInference.h"
#include "tests/e2e/support/ServiceHarness.h"
#include "tests/e2e/support/ThrowawayUsers.h"
#include "utils/ProcessInfo.h"
#include "vexa/VexaApi.h"

namespace {

using e2e::ServiceHarness;
using e2e::TestUser;
using e2e::ThrowawayUsers;
using vexa_api_e2e::ClientEnvironment;
using vexa_api_e2e::Memory;
using vexa_api_e2e::segmentsNamed;

const int kSegmentTimeoutMs = 60000;
constexpr uint32_t kSegmentTensorBytes = 1024;
constexpr int kMemberInferences = 20;

const char* memoryName(Memory memory) {
    return memory == Memory::Ion ? "ION" : "shared memory";
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        out.push_back(text.substr(from, end - from));
    return out;
}

// What a member's application does, as that member: a client with a graph
// and blobs in `memory`, `inferences` inferences on inputs of its own, each
// checked against the device's result; then the names of its segments on
// `report`, and it stays (blobs and client alive) until `stay` has no writer.
// 0 when everything worked; else the step that failed.
int segmentsApplication(const std::string& name, Memory memory, int inferences, int report, int stay) {
    if (memory == Memory::SharedMemory)
        ::setenv("VEXA_ION_STANDIN_FAIL_OPEN", "1", 1);
    int result = 0;
    {
        vexa::VexaClient client(name, {});
        std::shared_ptr<vexa::VexaGraph> graph;
        const std::vector<unsigned char> bytes = vexa_api_e2e::standinGraph(kSegmentTensorBytes, 500, 49);
        vexa::VexaBlob input;
        vexa::VexaBlob output;
        result = vexa_api_e2e::prepareInference(client, name, bytes, kSegmentTensorBytes, &graph, input, output);
        if (result == 0 && vexa_api_e2e::mapsMemoryFile(input.getData()) != (memory == Memory::Ion)) {
            result = 5;
        }
        if (result == 0) {
            result = vexa_api_e2e::inferChecked(client, graph, input, output, kSegmentTensorBytes, inferences,
                                                static_cast<unsigned>(name.size() * 31));
        }
        for (vexa::VexaBlob* blob : {&input, &output}) {
            auto record = vexa::VexaImplAccess::blob(*blob)->get();
            struct stat st;
            if (record && !record->shmName.empty() && fstat(record->fd, &st) == 0) {
                e2e::writePipe(report, record->shmName + " " + std::to_string(st.st_uid) + " " +
                                           std::to_string(st.st_mode & 07777) + "\n");
            }
        }
        std::fflush(nullptr);
        close(report);
        char byte;
        while (read(stay, &byte, 1) > 0) {
        }
    }
    std::fflush(nullptr);
    return result;
}

// How many of `names` the calling user can open for reading.
int openable(const std::vector<std::string>& names) {
    int count = 0;
    for (const std::string& name : names) {
        int fd = shm_open(name.c_str(), O_RDONLY, 0);
        if (fd >= 0) {
            close(fd);
            ++count;
        }
    }
    return count;
}

// A user outside the group who takes the names a member's next blobs would
// get, read off the label of one of the member's segments (the segment has
// no name in /dev/shm, so the member tells its label):
// "vexa_<pid>_<thread>_<id>" and the names tried after it. 0 when names
// were taken.
int takeNextNames(pid_t member, const std::string& seen) {
    const std::string prefix = "vexa_" + std::to_string(member) + "_";
    if (seen.rfind(prefix, 0) != 0)
        return 1;
    unsigned long thread = 0;
    unsigned long id = 0;
    if (std::sscanf(seen.c_str() + prefix.size(), "%lu_%lu", &thread, &id) != 2)
        return 2;
    int taken = 0;
    for (unsigned long next = id + 1; next <= id + 400; ++next) {
        const std::string base = prefix + std::to_string(thread) + "_" + std::to_string(next);
        for (int attempt = 0; attempt < 8; ++attempt) {
            const std::string name = attempt == 0 ? base : base + "_" + std::to_string(attempt);
            int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) {
                close(fd);
                ++taken;
            }
        }
    }
    return taken > 0 ? 0 : 3;
}

// A report line as an application of `owner` writes it for a segment that
// is its owner's alone: "<name> <uid> <mode 0600 in decimal>".
std::string segmentLine(const std::string& line, uid_t owner) {
    return line.substr(0, line.find(' ')) + " " + std::to_string(owner) + " " + std::to_string(0600);
}

class SharedMemoryMembersTest : public testing::Test {
protected:
    // One application running as a member, reporting and staying.
    struct Application {
        pid_t pid = -1;
        int report = -1;  // read end
        int stay = -1;    // write end
        std::vector<std::string> segments;
    };

    SharedMemoryMembersTest() : users_(true) {}

    void SetUp() override {
        if (!users_.ok())
            GTEST_SKIP() << "no throwaway users: " << users_.why();
        ASSERT_TRUE(env_.ok()) << env_.harness().setupError();
        ASSERT_TRUE(env_.shareWithGroup(e2e::standinAcceleratorConfig(), users_.group()));
    }

    Application start(const TestUser& user, Memory memory, int inferences) {
        Application app;
        int report[2];
        int stay[2];
        if (pipe2(report, O_CLOEXEC) != 0 || pipe2(stay, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return app;
        }
        env_.captured([&] {
            app.pid = ThrowawayUsers::runAs(user, [&] {
                close(report[0]);
                close(stay[1]);
                return segmentsApplication(user.name, memory, inferences, report[1], stay[0]);
            });
        });
        close(report[1]);
        close(stay[0]);
        app.report = report[0];
        app.stay = stay[1];
        return app;
    }

    // The segment names of an application's report.
    static std::vector<std::string> namesOf(const Application& app) {
        std::vector<std::string> names;
        for (const std::string& line : app.segments)
            names.push_back(line.substr(0, line.find(' ')));
        return names;
    }

    // Waits for the application's report: its segments' names, owners and
    // modes.
    void awaitReport(Application& app) {
        app.segments = lines(e2e::readPipe(app.report));
        close(app.report);
        app.report = -1;
    }

    // Lets the applications end; their exit statuses. Each holds the others'
    // ends it inherited until it ends, so all are let go before any is
    // waited for.
    std::vector<int> finish(const std::vector<Application*>& apps) {
        for (Application* app : apps) {
            if (app->report >= 0)
                close(app->report);
            close(app->stay);
        }
        std::vector<int> statuses;
        for (Application* app : apps)
            statuses.push_back(ServiceHarness::waitChild(app->pid, kSegmentTimeoutMs));
        return statuses;
    }

    // How many of `names` `user` can open.
    int openableBy(const TestUser& user, const std::vector<std::string>& names) {
        pid_t probe = ThrowawayUsers::runAs(user, [&] { return openable(names); });
        return ServiceHarness::waitChild(probe, kSegmentTimeoutMs);
    }

    void stopServices() {
        for (pid_t pid : env_.services()) {
            kill(pid, SIGUSR1);
            ASSERT_TRUE(ServiceHarness::waitProcessGone(pid, kSegmentTimeoutMs));
        }
    }

    ThrowawayUsers users_;
    ClientEnvironment env_;
};

// A service of member A (its application starts it on demand), then one of
// root: members B (a private primary group, also in "users") and C (primary
// group "users") get the device's result for every inference, in ION and in
// shared memory, and neither can open the other's segments.
TEST_F(SharedMemoryMembersTest, EveryMembersInferencesWorkAndTheirSegmentsStayTheirOwn) {
    const TestUser& b = users_.memberB();
    const TestUser& c = users_.memberC();
    for (bool byRoot : {false, true}) {
        SCOPED_TRACE(byRoot ? "service of root" : "service of member A");
        Application starter;
        if (byRoot) {
            ASSERT_TRUE(env_.startService()) << env_.harness().log();
        } else {
            starter = start(users_.memberA(), Memory::Ion, 0);
            awaitReport(starter);
        }
        const std::vector<pid_t> services = env_.services();
        ASSERT_EQ(1u, services.size()) << env_.output();
        EXPECT_EQ(byRoot ? 0u : users_.memberA().uid, vexa::identifyProcess(services[0]).uid);

        for (Memory memory : {Memory::Ion, Memory::SharedMemory}) {
            SCOPED_TRACE(memoryName(memory));
            Application ofB = start(b, memory, kMemberInferences);
            Application ofC = start(c, memory, kMemberInferences);
            awaitReport(ofB);
            awaitReport(ofC);
            if (memory == Memory::SharedMemory) {
                ASSERT_EQ(2u, ofB.segments.size());
                ASSERT_EQ(2u, ofC.segments.size());
                for (const Application* app : {&ofB, &ofC}) {
                    const uid_t owner = app == &ofB ? b.uid : c.uid;
                    for (const std::string& line : app->segments) {
                        EXPECT_EQ(segmentLine(line, owner), line) << "not its owner's alone";
                    }
                }
                // No segment has a name while the blobs live: no one opens
                // one by its label, the owner included.
                EXPECT_EQ(0, openableBy(b, namesOf(ofC))) << "B opened C's segments";
                EXPECT_EQ(0, openableBy(c, namesOf(ofB))) << "C opened B's segments";
                EXPECT_EQ(0, openableBy(b, namesOf(ofB))) << "a label was a name";
                for (const std::string& name : namesOf(ofC)) {
                    EXPECT_EQ(static_cast<uid_t>(-1), ThrowawayUsers::ownerOf("/dev/shm/" + name)) << name;
                }
            }
            EXPECT_EQ(std::vector<int>({0, 0}), finish({&ofB, &ofC})) << env_.output();
        }
        if (!byRoot) {
            EXPECT_EQ(std::vector<int>({0}), finish({&starter})) << env_.output();
        }
        ASSERT_NO_FATAL_FAILURE(stopServices());
    }
}

// A user outside the group takes the names a member's next segments would
// have had under a name made of process, thread and blob number: every one
// of the member's fresh blobs is still allocated.
TEST_F(SharedMemoryMembersTest, NamesTakenByANonMemberStopNoMembersBlob) {
    const int kBlobs = 200;
    int seeded[2];
    int go[2];
    ASSERT_EQ(0, pipe2(seeded, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(go, O_CLOEXEC));
    pid_t member = -1;
    env_.captured([&] {
        member = ThrowawayUsers::runAs(users_.memberB(), [&] {
            close(seeded[0]);
            close(go[1]);
            ::setenv("VEXA_ION_STANDIN_FAIL_OPEN", "1", 1);
            vexa::VexaBlob seed;
            const bool ok = seed.allocate(4096) == 0;
            e2e::writePipe(seeded[1], ok ? vexa::VexaImplAccess::blob(seed)->get()->shmName : "f");
            close(seeded[1]);
            char byte;
            if (read(go[0], &byte, 1) != 1)
                return 2;
            int failed = 0;
            for (int i = 0; i < kBlobs; ++i) {
                vexa::VexaBlob blob;
                if (blob.allocate(4096) != 0)
                    ++failed;
            }
            std::fflush(nullptr);
            return ok ? std::min(failed, 100) : 101;
        });
    });
    ASSERT_GT(member, 0);
    close(seeded[1]);
    close(go[0]);
    const std::string seedName = e2e::readPipe(seeded[0]);
    close(seeded[0]);
    EXPECT_NE("f", seedName);

    pid_t squatter = ThrowawayUsers::runAs(users_.stranger(), [&] { return takeNextNames(member, seedName); });
    EXPECT_EQ(0, ServiceHarness::waitChild(squatter, kSegmentTimeoutMs)) << "the stranger took no names";
    e2e::writePipe(go[1], "g");
    close(go[1]);
    EXPECT_EQ(0, ServiceHarness::waitChild(member, kSegmentTimeoutMs)) << "blobs that failed\n" << env_.output();

    for (const std::string& name : segmentsNamed("vexa_" + std::to_string(member) + "_")) {
        shm_unlink(name.c_str());
    }
}

}  // namespace
