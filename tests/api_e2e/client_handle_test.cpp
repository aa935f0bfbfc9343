// VexaClient against the installed service: initialisation and its failures,
// registration as the service sees it, destruction, and a service that dies
// under waiting calls.
#include "vexa/VexaClient.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/src/ImplAccess.h"
#include "api/src/VexaClientImpl.h"
#include "tests/api/support/ForeignListener.h"
#include "tests/api_e2e/support/ClientEnvironment.h"
#include "tests/api_e2e/support/OutputText.h"
#include "tests/api_e2e/support/ServiceQuery.h"
#include "tests/common/TestWait.h"
#include "tests/e2e/support/ServiceHarness.h"

namespace {

using e2e::ServiceHarness;
using vexa::VexaClient;
using vexa::VexaClientImpl;
using vexa::VexaImplAccess;
using vexa_api_e2e::ClientEnvironment;
using vexa_api_e2e::contains;
using vexa_api_e2e::kNotRunning;
using Clock = std::chrono::steady_clock;

const int kHandleTimeoutMs = 30000;

std::vector<std::string> clientNames() {
    std::vector<std::string> names;
    EXPECT_TRUE(vexa_api_e2e::queryClientNames(&names));
    return names;
}

bool isListed(const std::string& name) {
    std::vector<std::string> names = clientNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

VexaClientImpl* implOf(const VexaClient& client) {
    return VexaImplAccess::client(client);
}

char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Stops the process and waits until it no longer runs.
bool stopProcess(pid_t pid) {
    return kill(pid, SIGSTOP) == 0 && vexa_test::eventually([pid] { return processState(pid) == 'T'; });
}

// A status query as the client builds one, made on `impl`.
std::shared_ptr<vexa::VexaRequest> statusQuery(VexaClientImpl* impl) {
    auto request = impl->createReq<vexa::VexaRequest>(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ, true);
    request->getReq()->mutable_base()->set_client_id(impl->getClientId());
    request->getReq()->mutable_query_status()->set_query_type(8);
    return request;
}

class ClientHandleTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(env_.ok()) << env_.harness().setupError(); }

    // Builds a client with the output captured.
    std::unique_ptr<VexaClient> makeClient(const char* name) {
        std::unique_ptr<VexaClient> client;
        env_.captured([&] { client.reset(new VexaClient(name, {})); });
        return client;
    }
    std::unique_ptr<VexaClient> makeClient(const std::string& name) { return makeClient(name.c_str()); }

    void destroy(std::unique_ptr<VexaClient>& client) {
        env_.captured([&] { client.reset(); });
    }

    std::string output() const { return env_.output(); }

    // Kills the client's service, waits until the client has seen it go,
    // runs `then`; what was written meanwhile.
    std::string killServiceUnder(VexaClient& client, const std::function<void()>& then) {
        std::vector<pid_t> services = env_.services();
        EXPECT_EQ(1u, services.size());
        const long long before = env_.outputSize();
        env_.captured([&] {
            for (pid_t pid : services)
                kill(pid, SIGKILL);
            vexa::Dispatcher2* dispatcher = implOf(client)->getDispatcher();
            EXPECT_TRUE(vexa_test::eventually([&] { return !dispatcher->isDispatcherAlive(); }, kHandleTimeoutMs));
            then();
        });
        return output().substr(static_cast<size_t>(before));
    }

    ClientEnvironment env_;
};

// Initialisation that cannot work: the status and the line that says why,
// no service left running, nothing held, and a destruction that sends
// nothing.
TEST_F(ClientHandleTest, InitFailuresTellWhy) {
    struct Case {
        const char* label;
        std::function<void(ClientEnvironment&)> prepare;
        int status;
        std::string line;
    };
    const std::string root = env_.harness().root();
    const std::string program = env_.harness().path("bin/vexadaemon");
    const Case cases[] = {
        {"install_dir_unset", [](ClientEnvironment& env) { env.unsetInstallDir(); }, -2,
         "## Error: Must specify VEXA_INSTALL_DIR env.\n"},
        {"client_config_missing", [](ClientEnvironment& env) { env.removeClientConfig(); }, -1,
         "## Error: Default config file " + root + "/config/vexa_api.config cannot be found.\n"},
        {"service_program_missing", [program](ClientEnvironment&) { unlink(program.c_str()); }, -2,
         "Error: Failed to boot service."},
    };
    const std::string kept = program + ".kept";
    ASSERT_EQ(0, link(program.c_str(), kept.c_str()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        env_.setInstallDir();
        env_.writeClientConfig();
        unlink(program.c_str());
        ASSERT_EQ(0, link(kept.c_str(), program.c_str()));
        c.prepare(env_);
        long long before = env_.outputSize();
        std::unique_ptr<VexaClient> client = makeClient(c.label);
        EXPECT_EQ(c.status, client->checkInitStatus());
        EXPECT_FALSE(implOf(*client)->isInitialized());
        destroy(client);
        std::string text = output().substr(static_cast<size_t>(before));
        EXPECT_TRUE(contains(text, c.line)) << text;
        EXPECT_FALSE(contains(text, "emit unregisterClient")) << text;
        EXPECT_TRUE(env_.services().empty());
        EXPECT_TRUE(ServiceHarness::isLockFree(e2e::kServiceAliveLock));
        EXPECT_TRUE(ServiceHarness::isLockFree(e2e::kStartExitLock));
    }
}

// The client configuration is read by each initialisation; the process-wide
// task bound is the latest client's.
TEST_F(ClientHandleTest, SettingsComeFromTheLatestInitialisation) {
    // No service is needed to read the settings: they come first.
    unlink(env_.harness().path("bin/vexadaemon").c_str());
    struct Case {
        const char* label;
        std::string settings;
        long maxCacheTask;
        int timeout;
    };
    const Case cases[] = {
        {"given", "{ \"api_settings\": { \"max_cache_task\": 7, \"timeout\": 3 } }", 7, 3},
        {"defaults", "{ }", 50, 60},
        {"no_bound", "{ \"api_settings\": { \"max_cache_task\": 0 } }", 0, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        env_.harness().writeFile("config/vexa_api.config", c.settings);
        std::unique_ptr<VexaClient> client = makeClient(c.label);
        EXPECT_EQ(-2, client->checkInitStatus());
        EXPECT_EQ(c.maxCacheTask, vexa::gMaxCacheTaskNum.load());
        EXPECT_EQ(c.timeout, implOf(*client)->getTimeout());
    }
}

// With no service the first client starts it, registers, is listed by the
// service, and leaves the list when destroyed.
TEST_F(ClientHandleTest, FirstClientStartsTheServiceAndRegisters) {
    std::unique_ptr<VexaClient> client = makeClient("first");
    ASSERT_EQ(0, client->checkInitStatus()) << output();
    EXPECT_NE(0u, implOf(*client)->getClientId());
    // The registration took sequence number 0.
    EXPECT_EQ(1u,
              implOf(*client)->createReq<vexa::VexaRequest>(vexa::VEXA_MESSAGE_QUERY_STATUS_REQ, true)->getReqSeqNo());
    EXPECT_EQ(1u, env_.services().size());
    std::string text = output();
    EXPECT_EQ(1, env_.countInOutput(kNotRunning)) << text;
    for (const char* line :
         {"Vexa api version: 2.2", "Info: Create Dispatcher2.", "Info: RegisterClient first.", "Client Id: "}) {
        EXPECT_TRUE(contains(text, line)) << line << "\n" << text;
    }
    EXPECT_TRUE(isListed("first"));

    destroy(client);
    EXPECT_TRUE(contains(output(), "Info: Vexa client unregistered."));
    EXPECT_TRUE(vexa_test::eventually([] { return !isListed("first"); }, kHandleTimeoutMs));
}

// Two clients created at the same moment: one service, two ids.
TEST_F(ClientHandleTest, TwoClientsAtOnceShareOneService) {
    std::unique_ptr<VexaClient> clients[2];
    env_.captured([&] {
        std::thread other([&] { clients[1].reset(new VexaClient("twin1", {})); });
        clients[0].reset(new VexaClient("twin0", {}));
        other.join();
    });
    ASSERT_EQ(0, clients[0]->checkInitStatus()) << output();
    ASSERT_EQ(0, clients[1]->checkInitStatus()) << output();
    EXPECT_NE(implOf(*clients[0])->getClientId(), implOf(*clients[1])->getClientId());
    EXPECT_EQ(1u, env_.services().size());
    EXPECT_EQ(1, env_.countInOutput(kNotRunning));
    EXPECT_TRUE(isListed("twin0"));
    EXPECT_TRUE(isListed("twin1"));
}

// Clients in one process: a line about one client never carries the name of
// another that was set up after it. Nothing in a file gets colour codes.
TEST_F(ClientHandleTest, EachClientsLinesCarryItsOwnName) {
    std::unique_ptr<VexaClient> first = makeClient("alpha");
    std::unique_ptr<VexaClient> second = makeClient("beta");
    ASSERT_EQ(0, first->checkInitStatus()) << output();
    ASSERT_EQ(0, second->checkInitStatus()) << output();
    destroy(first);
    const std::string text = output();
    EXPECT_TRUE(contains(text, "[alpha] [")) << text;
    EXPECT_TRUE(contains(text, "[beta] [")) << text;
    const size_t gone = text.find("Info: Vexa client unregistered.");
    ASSERT_NE(gone, std::string::npos) << text;
    const size_t lineStart = text.rfind('\n', gone) + 1;
    EXPECT_EQ(0, text.compare(lineStart, 8, "[alpha] ")) << text.substr(lineStart, gone - lineStart);
    EXPECT_FALSE(contains(text, "\x1b[")) << text;
}

// Default names and the length limit, as the service lists them. A refused
// name still leaves the started service running.
TEST_F(ClientHandleTest, NamesAsTheServiceListsThem) {
    const std::string longest(32, 'n');
    const std::string tooLong(33, 'x');
    std::unique_ptr<VexaClient> refused = makeClient(tooLong);
    EXPECT_EQ(-1, refused->checkInitStatus());
    EXPECT_TRUE(contains(output(), "Error: invalid client name, client name should not longer than 32\n")) << output();
    EXPECT_EQ(1u, env_.services().size());

    std::unique_ptr<VexaClient> unnamed = makeClient(static_cast<const char*>(nullptr));
    std::unique_ptr<VexaClient> empty = makeClient("");
    std::unique_ptr<VexaClient> full = makeClient(longest);
    for (auto* client : {&unnamed, &empty, &full})
        ASSERT_EQ(0, (*client)->checkInitStatus()) << output();

    std::vector<std::string> names = clientNames();
    for (const std::string& name : {std::string("unnamed"), std::string("Unnamed"), longest}) {
        EXPECT_EQ(1, std::count(names.begin(), names.end(), name)) << name;
    }
    EXPECT_EQ(0, std::count(names.begin(), names.end(), tooLong));
}

// Unregistering twice sends once; the destructor then sends nothing more.
TEST_F(ClientHandleTest, ClosingIsIdempotent) {
    std::unique_ptr<VexaClient> client = makeClient("closer");
    ASSERT_EQ(0, client->checkInitStatus()) << output();
    VexaClientImpl* impl = implOf(*client);
    int first = 0;
    int second = 0;
    env_.captured([&] {
        first = impl->unregisterClient();
        second = impl->unregisterClient();
    });
    EXPECT_EQ(0, first);
    EXPECT_EQ(-9, second);
    EXPECT_TRUE(vexa_test::eventually([] { return !isListed("closer"); }, kHandleTimeoutMs));
    destroy(client);
    EXPECT_FALSE(contains(output(), "Error: ")) << output();
}

// The service dies while calls wait for their answers: every one of them
// returns at once, and the client is destroyed without a hang.
TEST_F(ClientHandleTest, KilledServiceWakesEveryWaitingCall) {
    std::unique_ptr<VexaClient> client = makeClient("survivor");
    ASSERT_EQ(0, client->checkInitStatus()) << output();
    std::vector<pid_t> services = env_.services();
    ASSERT_EQ(1u, services.size());
    VexaClientImpl* impl = implOf(*client);

    // A stopped service reads nothing, so the queries stay unanswered.
    ASSERT_TRUE(stopProcess(services[0]));
    const int kCalls = 4;
    std::vector<unsigned long> seqs(kCalls);
    std::vector<int> results(kCalls, 1);
    std::vector<Clock::time_point> returned(kCalls);
    std::vector<std::thread> callers;
    bool allSent = false;
    Clock::time_point killed;
    env_.captured([&] {
        for (int i = 0; i < kCalls; ++i) {
            auto request = statusQuery(impl);
            seqs[i] = request->getReqSeqNo();
            callers.emplace_back([&, i, request] {
                results[i] = impl->emit(request) ? 0 : -2;
                returned[i] = Clock::now();
            });
        }
        vexa::Dispatcher2* dispatcher = impl->getDispatcher();
        allSent = vexa_test::eventually([&] {
            for (unsigned long seq : seqs) {
                if (!dispatcher->getRequestBySeqNo(seq))
                    return false;
            }
            return true;
        });
        killed = Clock::now();
        kill(services[0], SIGKILL);
        for (auto& caller : callers)
            caller.join();
    });
    EXPECT_TRUE(allSent);
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(-2, results[i]) << i;
        // Not woken, a call would wait out its time-out, a minute or more.
        EXPECT_LE(returned[i] - killed, std::chrono::seconds(10)) << i;
    }
    EXPECT_TRUE(ServiceHarness::waitProcessGone(services[0], kHandleTimeoutMs));
    EXPECT_FALSE(impl->getDispatcher()->isDispatcherAlive());

    Clock::time_point begin = Clock::now();
    destroy(client);
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5)) << output();
}

// The service dies under an idle client: the client says the service closed
// the connection and names no system error for it (none happened), and its
// calls fail with -2.
TEST_F(ClientHandleTest, DeadServiceIsReportedWithoutAStaleErrno) {
    std::unique_ptr<VexaClient> client = makeClient("bereaved");
    ASSERT_EQ(0, client->checkInitStatus()) << output();
    const std::string text = killServiceUnder(*client, [&] {
        vexa::VexaQuery query;
        EXPECT_EQ(-2, client->query(vexa::QUERY_CLIENT, &query));
    });
    EXPECT_TRUE(contains(text, "Info: Other side of pipe is closed, shut down socket.")) << text;
    EXPECT_FALSE(contains(text, "errno =")) << text;
    EXPECT_FALSE(contains(text, std::strerror(ENOTTY))) << text;
}

// The service goes under a client: one line says so, once, and what helps;
// the client's later calls answer -2 without a line each. A client that
// leaves a running service writes no such line.
TEST_F(ClientHandleTest, GoneServiceIsToldOnce) {
    const char* const kGone = "Error: the connection to the service is gone";
    std::unique_ptr<VexaClient> passer = makeClient("passer");
    ASSERT_EQ(0, passer->checkInitStatus()) << output();
    destroy(passer);
    std::unique_ptr<VexaClient> client = makeClient("orphan");
    ASSERT_EQ(0, client->checkInitStatus()) << output();
    EXPECT_FALSE(contains(output(), kGone)) << output();
    const std::string text = killServiceUnder(*client, [&] {
        const unsigned char bytes[16] = {1};
        for (int i = 0; i < 1000; ++i) {
            vexa::VexaQuery query;
            EXPECT_EQ(-2, client->query(vexa::QUERY_CLIENT, &query));
            std::shared_ptr<vexa::VexaGraph> graph;
            EXPECT_EQ(-2, client->loadGraph(graph, "late", bytes, sizeof(bytes), {}));
        }
    });
    EXPECT_EQ(1, env_.countInOutput(kGone)) << text;
    EXPECT_TRUE(contains(text,
                         "every later call of this client returns -2; a new VexaClient starts a service or "
                         "finds the running one."))
        << text;
    // Said once: no line per call.
    EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 20) << text;
    destroy(client);
}

// A call that gives up waiting leaves nothing of its request in the
// connection, and the connection stays usable.
TEST_F(ClientHandleTest, UnansweredRequestIsWithdrawn) {
    std::unique_ptr<VexaClient> client = makeClient("patient");
    ASSERT_EQ(0, client->checkInitStatus()) << output();
    std::vector<pid_t> services = env_.services();
    ASSERT_EQ(1u, services.size());
    VexaClientImpl* impl = implOf(*client);
    auto query = [impl] {
        auto request = statusQuery(impl);
        request->setTimeout(1);
        return request;
    };

    ASSERT_TRUE(stopProcess(services[0]));
    auto unanswered = query();
    std::shared_ptr<vexa::VexaResponse> response;
    env_.captured([&] { response = impl->emit(unanswered); });
    EXPECT_FALSE(response) << response->dump() << processState(services[0]);
    EXPECT_FALSE(impl->getDispatcher()->getRequestBySeqNo(unanswered->getReqSeqNo()));
    ASSERT_EQ(0, kill(services[0], SIGCONT));

    // Its late answer is dropped; the next request gets its own.
    env_.captured([&] { response = impl->emit(query()); });
    ASSERT_TRUE(response) << output();
    EXPECT_EQ(0, response->getReturnCode());
    EXPECT_TRUE(impl->getDispatcher()->isDispatcherAlive());
}

// Something of another user answers at the service's socket while the lock
// files say a service is ready (held by this process, under the service's
// name): the client refuses it before registering. The holder is no service's
// program and not the socket's listener, so the refusal names the holder.
TEST_F(ClientHandleTest, ForeignPeerIsRefusedBeforeAnythingIsSent) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    char ownName[16] = {0};
    prctl(PR_GET_NAME, ownName);
    prctl(PR_SET_NAME, "vexadaemon");
    int alive = open(e2e::kServiceAliveLock, O_RDONLY | O_CREAT | O_CLOEXEC, 0660);
    int ready = open(e2e::kServiceReadyLock, O_RDONLY | O_CREAT | O_CLOEXEC, 0660);
    ASSERT_EQ(0, flock(alive, LOCK_EX));
    ASSERT_EQ(0, flock(ready, LOCK_EX));
    vexa_api_test::ForeignListener foreign("/var/tmp/vexa_sockets/vexa_service.sock", 65534);
    ASSERT_TRUE(foreign.ok());

    std::unique_ptr<VexaClient> client = makeClient("wary");
    EXPECT_EQ(-2, client->checkInitStatus());
    EXPECT_TRUE(contains(output(), "is held by process " + std::to_string(getpid()) + " (program ")) << output();
    EXPECT_TRUE(contains(output(), "which is not a VEXA Service")) << output();
    destroy(client);
    close(ready);
    close(alive);
    prctl(PR_SET_NAME, ownName);
}

}  // namespace
