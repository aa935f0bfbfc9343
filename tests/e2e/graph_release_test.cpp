// Destroy requests with and without device tags, by the graph's owner and by
// a client that holds nothing on it: the answer, who may still run the graph,
// that the graph is freed with its last claim and leaves every device, and
// that the service then stops without waiting for graphs; and that the tasks
// of a graph that goes away each still end with one task-done.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/VexaError.h"
#include "protocol/vexa_message.pb.h"
#include "rudo/rudo_graph_file.h"
#include "tests/common/TestWait.h"
#include "tests/e2e/support/ServiceClient.h"
#include "tests/e2e/support/ServiceTest.h"

namespace {

using e2e::CreatedGraph;
using e2e::GraphSpec;
using e2e::InferenceOutcome;
using e2e::InferencePlan;
using e2e::ServiceClient;
using e2e::TensorBuffer;

constexpr int kReleaseWaitMs = 30000;
constexpr uint64_t kQueryDevices = 2;
constexpr uint64_t kQueryGraphs = 4;
const char* const kReleaseGroupTag = "7";

enum class Who { Owner, Stranger };

struct ReleaseCase {
    const char* name;
    const char* ownerTag;  // device tag of the owner's load
    Who destroyer;
    const char* destroyTag;
    int code;
    bool grouped;  // the graph goes to the owner's device group
};

const ReleaseCase kReleaseCases[] = {
    {"StrangerNamesATagNobodyHolds", "", Who::Stranger, "zz", -131, false},
    {"StrangerNamesTheOwnersTag", "t1", Who::Stranger, "t1", -131, false},
    {"OwnerUnloadsATaggedGraphWithoutItsTag", "t1", Who::Owner, "", 0, false},
    {"OwnerUnloadsATaggedGraphByItsTag", "t1", Who::Owner, "t1", 0, false},
    {"OwnerUnloadsAGroupsTaggedGraphWithoutItsTag", "t1", Who::Owner, "", 0, true},
};

class GraphReleaseTest : public e2e::ServiceTest, public testing::WithParamInterface<ReleaseCase> {
protected:
    // Four simulated devices: one pinned to device tags on demand, one held
    // back for a group.
    void start() {
        harness_.writeServiceConfig(
            "{\n"
            "  \"service_settings\": { \"kindler_boot_timeout_sec\": 3 },\n"
            "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 4,\n"
            "      \"alloc_graph_latency\": 1, \"load_tensor_latency\": 1, \"get_result_latency\": 1 },\n"
            "  \"scheduler_config\": [ { \"subclass\": 0, \"bypass_device_number\": 1, \"vm_device_reserved\": 1 } ],\n"
            "  \"security_settings\": { \"user_group\": \"users\" },\n"
            "  \"debug_settings\": { \"debug_service\": true }\n"
            "}\n");
        ASSERT_TRUE(harness_.start({}));
        ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    }

    // The answer code of one inference request; an accepted one is also
    // waited for to its end.
    int inferCode(ServiceClient& client, const CreatedGraph& graph) {
        auto input = TensorBuffer::create(TensorBuffer::Kind::SharedMemory, graph.inputSize);
        auto output = TensorBuffer::create(TensorBuffer::Kind::SharedMemory, graph.outputSize);
        if (input == nullptr || output == nullptr) {
            return 1;
        }
        const uint64_t seq = client.nextSeq();
        if (!client.sendInfer(seq, graph.id, *input, *output)) {
            return 1;
        }
        vexa::VexaMsgRspBase message;
        int code = 1;
        while (client.receive(&message, kReleaseWaitMs)) {
            if (message.base().msg_type() == vexa::VEXA_MESSAGE_INFER_TASK_RSP && message.req_seq_no() == seq) {
                code = vexa_test::RawClient::codeOf(message);
                if (code != 0) {
                    return code;
                }
            } else if (message.base().msg_type() == vexa::VEXA_MESSAGE_TASK_DONE_MSG &&
                       message.task_done().req_seq_no() == seq) {
                return code;
            }
        }
        return code;
    }

    // The status still shows the graph, on a device or in the graph list
    // (also when no status came).
    bool statusLists(ServiceClient& client, const std::string& graphName, uint64_t graphId) {
        vexa::VexaMsgRspQueryStatus status;
        if (!client.queryStatus(kQueryDevices | kQueryGraphs, &status)) {
            return true;
        }
        for (const auto& info : status.graph_load_info()) {
            if (std::count(info.graph_name().begin(), info.graph_name().end(), graphName) > 0) {
                return true;
            }
        }
        return std::count(status.graph_id().begin(), status.graph_id().end(), graphId) > 0;
    }
};

TEST_P(GraphReleaseTest, DestroyAnswersAndFreesAsItsClaimsSay) {
    const ReleaseCase& k = GetParam();
    start();
    ServiceClient owner("owner");
    ServiceClient stranger("stranger");
    ASSERT_TRUE(owner.ok() && stranger.ok()) << logTail();

    if (k.grouped) {
        e2e::GroupScheduling scheduling;
        scheduling.bypassDevices = 1;
        ASSERT_EQ(0, owner.groupDevices(kReleaseGroupTag, 1, 0, scheduling)) << logTail();
    }

    GraphSpec spec;
    spec.name = "released";
    spec.groupTag = k.grouped ? kReleaseGroupTag : "";
    spec.bytes = std::string("graph bytes of ") + k.name;
    spec.deviceTag = k.ownerTag;
    CreatedGraph graph = owner.createGraph(spec);
    ASSERT_EQ(0, graph.code) << logTail();
    EXPECT_EQ(-111, inferCode(stranger, graph)) << logTail();

    ServiceClient& destroyer = k.destroyer == Who::Owner ? owner : stranger;
    EXPECT_EQ(k.code, destroyer.destroyGraph(graph.id, k.destroyTag)) << logTail();
    if (k.destroyer == Who::Stranger) {
        // Nothing changed: the owner still runs it, the stranger still may not.
        InferenceOutcome outcome = e2e::runInferences(owner, graph, InferencePlan());
        EXPECT_TRUE(outcome.faults.empty() && outcome.completed == 1) << outcome.summary() << "\n" << logTail();
        EXPECT_EQ(-111, inferCode(stranger, graph)) << logTail();
        EXPECT_EQ(0, owner.destroyGraph(graph.id)) << logTail();
    }

    // The last claim is gone: the graph is freed and off every device.
    const std::string freed = "graph(" + std::to_string(graph.id) + ") destroyed";
    EXPECT_TRUE(harness_.waitForLog(freed, kReleaseWaitMs)) << logTail();
    EXPECT_TRUE(vexa_test::eventually([&] { return !statusLists(owner, spec.name, graph.id); }, kReleaseWaitMs))
        << logTail();

    // The same bytes make a new graph; a new device tag finds a free device.
    if (!spec.deviceTag.empty()) {
        spec.deviceTag = "t2";
    }
    CreatedGraph again = owner.createGraph(spec);
    ASSERT_EQ(0, again.code) << logTail();
    EXPECT_NE(graph.id, again.id);
    InferenceOutcome outcome = e2e::runInferences(owner, again, InferencePlan());
    EXPECT_TRUE(outcome.faults.empty() && outcome.completed == 1) << outcome.summary() << "\n" << logTail();
    EXPECT_EQ(0, owner.destroyGraph(again.id)) << logTail();
    if (k.grouped) {
        EXPECT_TRUE(vexa_test::eventually([&] { return owner.ungroupDevices(kReleaseGroupTag) == 0; }, kReleaseWaitMs))
            << logTail();
    }

    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kServiceTimeoutMs)) << logTail();
    EXPECT_EQ(0, harness_.countInLog("not freed")) << logTail();
}

INSTANTIATE_TEST_SUITE_P(Cases, GraphReleaseTest, testing::ValuesIn(kReleaseCases),
                         [](const testing::TestParamInfo<ReleaseCase>& info) { return info.param.name; });

// Tasks sent without waiting for them, with their buffers.
struct Sent {
    std::vector<std::unique_ptr<TensorBuffer>> buffers;
    std::vector<uint64_t> seqs;
};

// Sends `count` inferences without waiting for them.
bool sendTasks(ServiceClient& client, const CreatedGraph& graph, int count, Sent* sent) {
    for (int i = 0; i < count; ++i) {
        auto input = TensorBuffer::create(TensorBuffer::Kind::SharedMemory, graph.inputSize);
        auto output = TensorBuffer::create(TensorBuffer::Kind::SharedMemory, graph.outputSize);
        if (input == nullptr || output == nullptr) {
            return false;
        }
        const uint64_t seq = client.nextSeq();
        if (!client.sendInfer(seq, graph.id, *input, *output)) {
            return false;
        }
        sent->seqs.push_back(seq);
        sent->buffers.push_back(std::move(input));
        sent->buffers.push_back(std::move(output));
    }
    return true;
}

// One answer to a cancel request.
struct CancelAnswer {
    bool canceled = false;
    int code = 1;
};

// Per request: the create code and task id, and the status of each
// task-done that named it; per task id the answers to its cancels; the
// destroy answer's code; other messages are counted.
struct Ends {
    std::map<uint64_t, int> created;
    std::map<uint64_t, uint64_t> taskIds;
    std::map<uint64_t, std::vector<int>> done;
    std::map<uint64_t, std::vector<CancelAnswer>> cancels;
    int cancelAnswers = 0;
    int destroyed = 1;
    int others = 0;
};

void take(const vexa::VexaMsgRspBase& message, Ends* ends) {
    if (message.base().msg_type() == vexa::VEXA_MESSAGE_INFER_TASK_RSP) {
        ends->created[message.req_seq_no()] = vexa_test::RawClient::codeOf(message);
        ends->taskIds[message.req_seq_no()] = message.infer_task().task_id();
    } else if (message.base().msg_type() == vexa::VEXA_MESSAGE_TASK_DONE_MSG) {
        ends->done[message.task_done().req_seq_no()].push_back(message.task_done().task_status());
    } else if (message.base().msg_type() == vexa::VEXA_MESSAGE_CANCEL_TASK_RSP) {
        ends->cancels[message.cancel_task().task_id()].push_back(
            {message.cancel_task().canceled(), vexa_test::RawClient::codeOf(message)});
        ++ends->cancelAnswers;
    } else if (message.base().msg_type() == vexa::VEXA_MESSAGE_DESTROY_GRAPH_RSP) {
        ends->destroyed = vexa_test::RawClient::codeOf(message);
    } else {
        ++ends->others;
    }
}

bool canceled(Ends& ends, uint64_t seq) {
    const std::vector<CancelAnswer>& answers = ends.cancels[ends.taskIds[seq]];
    return std::any_of(answers.begin(), answers.end(), [](const CancelAnswer& a) { return a.canceled; });
}

// Reads until every request has its create answer and its end, a task-done
// or a cancel that took it, and `cancels` cancel answers came (or time runs
// out), then a short quiet wait for anything more.
void collect(ServiceClient& client, const Sent& sent, Ends* ends, int cancels = 0) {
    auto complete = [&] {
        for (uint64_t seq : sent.seqs) {
            if (ends->created.count(seq) == 0 ||
                (ends->created[seq] == 0 && ends->done[seq].empty() && !canceled(*ends, seq))) {
                return false;
            }
        }
        return ends->cancelAnswers >= cancels;
    };
    vexa::VexaMsgRspBase message;
    while (!complete() && client.receive(&message, kReleaseWaitMs)) {
        take(message, ends);
    }
    while (client.receive(&message, 1000)) {
        take(message, ends);
    }
}

Ends collect(ServiceClient& client, const Sent& sent) {
    Ends ends;
    collect(client, sent, &ends);
    return ends;
}

// Reads until every request has its create answer (or time runs out).
void collectCreated(ServiceClient& client, const Sent& sent, Ends* ends) {
    auto complete = [&] {
        return std::all_of(sent.seqs.begin(), sent.seqs.end(),
                           [&](uint64_t seq) { return ends->created.count(seq) != 0; });
    };
    vexa::VexaMsgRspBase message;
    while (!complete() && client.receive(&message, kReleaseWaitMs)) {
        take(message, ends);
    }
}

bool sendCancel(ServiceClient& client, uint64_t taskId) {
    vexa::VexaMsgReqBase request =
        vexa_test::RawClient::makeRequest(vexa::VEXA_MESSAGE_CANCEL_TASK_REQ, client.id(), client.nextSeq());
    request.mutable_cancel_task()->set_task_id(taskId);
    return client.raw().send(request);
}

// A graph that goes away for a client while its tasks run and wait: each of
// that client's tasks still gets exactly one task-done, the ones that never
// ran with a failure status; a client that keeps the graph is not touched.
// A client that cancels its tasks meanwhile gets for each exactly one end:
// a cancel answered canceled, or a task-done.
struct ClientDepartureCase {
    const char* name;
    bool shared;   // a second client keeps the graph
    bool cancels;  // the leaving client cancels every task around its destroy
};

const ClientDepartureCase kClientDepartures[] = {
    {"OwnerDestroysTheGraph", false, false},
    {"OneOfTwoClaimsLeaves", true, false},
    {"OwnerCancelsWhileDestroyingTheGraph", false, true},
    {"OwnerCancelsWhileItsClaimLeaves", true, true},
};

class GraphDepartureTest : public e2e::ServiceTest, public testing::WithParamInterface<ClientDepartureCase> {
protected:
    static constexpr int kTasks = 24;
    static constexpr int kCanceledTasks = 200;

    // One slow device, so that most tasks wait while the graph goes.
    void start() {
        harness_.writeServiceConfig(
            "{\n"
            "  \"service_settings\": { \"kindler_boot_timeout_sec\": 3 },\n"
            "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 1,\n"
            "      \"alloc_graph_latency\": 1, \"load_tensor_latency\": 1, \"get_result_latency\": 300 },\n"
            "  \"security_settings\": { \"user_group\": \"users\" },\n"
            "  \"debug_settings\": { \"debug_service\": true }\n"
            "}\n");
        ASSERT_TRUE(harness_.start({}));
        ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    }
};

TEST_P(GraphDepartureTest, EachTaskOfTheLeavingClientGetsOneTaskDone) {
    const ClientDepartureCase& k = GetParam();
    start();
    ServiceClient owner("owner");
    ServiceClient keeper("keeper");
    ASSERT_TRUE(owner.ok() && keeper.ok()) << logTail();
    GraphSpec spec;
    spec.name = "leaving";
    spec.bytes = std::string("graph bytes of ") + k.name;
    CreatedGraph graph = owner.createGraph(spec);
    ASSERT_EQ(0, graph.code) << logTail();
    CreatedGraph kept;
    Sent keeperTasks;
    if (k.shared) {
        kept = keeper.createGraph(spec);
        ASSERT_EQ(0, kept.code) << logTail();
        ASSERT_EQ(graph.id, kept.id);
        ASSERT_TRUE(sendTasks(keeper, kept, 2, &keeperTasks));
    }
    Sent ownerTasks;
    ASSERT_TRUE(sendTasks(owner, graph, k.cancels ? kCanceledTasks : kTasks, &ownerTasks));
    Ends ends;
    int cancels = 0;
    if (k.cancels) {
        // Cancels before and after the destroy, all without waiting, so that
        // some reach the tasks while the graph's departure takes them.
        collectCreated(owner, ownerTasks, &ends);
        vexa::VexaMsgReqBase destroy =
            vexa_test::RawClient::makeRequest(vexa::VEXA_MESSAGE_DESTROY_GRAPH_REQ, owner.id(), owner.nextSeq());
        destroy.mutable_destroy_graph()->set_graph_id(graph.id);
        for (size_t i = 0; i < ownerTasks.seqs.size(); ++i) {
            if (i == ownerTasks.seqs.size() / 4) {
                ASSERT_TRUE(owner.raw().send(destroy));
            }
            const uint64_t seq = ownerTasks.seqs[i];
            if (ends.created[seq] == 0) {
                ASSERT_TRUE(sendCancel(owner, ends.taskIds[seq]));
                ++cancels;
            }
        }
        collect(owner, ownerTasks, &ends, cancels);
        EXPECT_EQ(0, ends.destroyed) << logTail();
    } else {
        EXPECT_EQ(0, owner.destroyGraph(graph.id)) << logTail();
        collect(owner, ownerTasks, &ends);
    }

    int failed = 0;
    int canceledTasks = 0;
    for (uint64_t seq : ownerTasks.seqs) {
        ASSERT_EQ(1u, ends.created.count(seq)) << "request " << seq << "\n" << logTail();
        if (ends.created[seq] != 0) {
            // Refused on arrival, the graph already gone: no task, no task-done.
            EXPECT_TRUE(ends.done[seq].empty()) << "request " << seq;
            continue;
        }
        const uint64_t taskId = ends.taskIds[seq];
        const std::vector<CancelAnswer>& answers = ends.cancels[taskId];
        EXPECT_EQ(k.cancels ? 1u : 0u, answers.size()) << "task " << taskId;
        int canceledAnswers = 0;
        for (const CancelAnswer& answer : answers) {
            // Taken (true, 0), no longer waiting (false, 0), or gone with its
            // task-done (false, -114).
            EXPECT_TRUE(answer.code == 0 || (answer.code == -114 && !answer.canceled))
                << "task " << taskId << ": " << answer.code;
            canceledAnswers += answer.canceled ? 1 : 0;
        }
        EXPECT_EQ(1u, ends.done[seq].size() + canceledAnswers)
            << "task " << taskId << ": " << ends.done[seq].size() << " task-done(s), " << canceledAnswers
            << " cancel(s) answered canceled";
        canceledTasks += canceledAnswers;
        failed += !ends.done[seq].empty() && ends.done[seq][0] != 0 ? 1 : 0;
    }
    EXPECT_EQ(0, ends.others);
    // One device at 300 ms a result: most never ran.
    if (!k.cancels) {
        EXPECT_GE(failed, 1) << logTail();
    } else {
        EXPECT_GE(failed + canceledTasks, 1) << logTail();
    }

    if (k.shared) {
        Ends keeperEnds = collect(keeper, keeperTasks);
        for (uint64_t seq : keeperTasks.seqs) {
            EXPECT_EQ(0, keeperEnds.created[seq]);
            EXPECT_EQ(std::vector<int>{0}, keeperEnds.done[seq]) << "request " << seq << "\n" << logTail();
        }
        EXPECT_EQ(0, keeper.destroyGraph(graph.id)) << logTail();
    }
    const std::string freed = "graph(" + std::to_string(graph.id) + ") destroyed";
    EXPECT_TRUE(harness_.waitForLog(freed, kReleaseWaitMs)) << logTail();

    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kServiceTimeoutMs)) << logTail();
    EXPECT_EQ(0, harness_.countInLog("not freed")) << logTail();
}

INSTANTIATE_TEST_SUITE_P(Cases, GraphDepartureTest, testing::ValuesIn(kClientDepartures),
                         [](const testing::TestParamInfo<ClientDepartureCase>& info) { return info.param.name; });

// A bystander graph switched out while idle, when another graph took the one
// device and then left it: the bystander's next task takes the idle device
// at the scheduler's next pass, however many passes a switched-out graph
// may otherwise wait for a busy one.
TEST_F(GraphDepartureTest, ABystanderSwitchedOutWhileIdleTakesTheDeviceLeftIdle) {
    harness_.writeServiceConfig(
        "{\n"
        "  \"service_settings\": { \"kindler_boot_timeout_sec\": 3 },\n"
        "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 1,\n"
        "      \"alloc_graph_latency\": 1, \"load_tensor_latency\": 1, \"get_result_latency\": 1 },\n"
        "  \"scheduler_config\": [ { \"subclass\": 0, \"device_schedule_interval\": 200,\n"
        "      \"max_cycle_switch_out\": 100000 } ],\n"
        "  \"security_settings\": { \"user_group\": \"users\" },\n"
        "  \"debug_settings\": { \"debug_service\": true }\n"
        "}\n");
    ASSERT_TRUE(harness_.start({}));
    ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    ServiceClient client("bystander");
    ASSERT_TRUE(client.ok()) << logTail();
    GraphSpec bystanderSpec;
    bystanderSpec.name = "bystander";
    bystanderSpec.bytes = "bystander graph bytes";
    CreatedGraph bystander = client.createGraph(bystanderSpec);
    ASSERT_EQ(0, bystander.code) << logTail();
    InferenceOutcome first = e2e::runInferences(client, bystander, InferencePlan());
    ASSERT_TRUE(first.faults.empty() && first.completed == 1) << first.summary() << "\n" << logTail();
    // Idle for many passes: its demand falls to nothing.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    GraphSpec passingSpec;
    passingSpec.name = "passing";
    passingSpec.bytes = "passing graph bytes";
    CreatedGraph passing = client.createGraph(passingSpec);
    ASSERT_EQ(0, passing.code) << logTail();
    ASSERT_EQ(0, client.destroyGraph(passing.id)) << logTail();
    ASSERT_TRUE(harness_.waitForLog("graph(" + std::to_string(passing.id) + ") destroyed", kReleaseWaitMs))
        << logTail();

    InferenceOutcome next = e2e::runInferences(client, bystander, InferencePlan());
    EXPECT_TRUE(next.faults.empty() && next.completed == 1) << next.summary() << "\n" << logTail();
    EXPECT_EQ(0, client.destroyGraph(bystander.id)) << logTail();
    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kServiceTimeoutMs)) << logTail();
    EXPECT_EQ(0, harness_.countInLog("not freed")) << logTail();
}

// A member loads a graph larger than any device and, on a second
// connection, the same bytes with a device tag that it drops before the first
// load fails, round after round: each request is answered once, and no
// record is left behind, so the graph limit is reachable again each round.
class FailedFirstLoadTest : public e2e::ServiceTest {
protected:
    static constexpr int kRounds = 10;

    static GraphSpec standInGraph(const char* name, uint32_t memoryMiB, uint32_t seed = 0) {
        rudo::GraphFileInfo info;
        info.memoryMiB = memoryMiB;
        info.payloadSeed = seed;
        std::vector<uint8_t> bytes = rudo::encodeGraphFile(info);
        GraphSpec graph;
        graph.name = name;
        graph.bytes.assign(bytes.begin(), bytes.end());
        return graph;
    }

    // A graph that fits, created once the limit leaves room (a graph being
    // freed may hold its slot a moment longer).
    CreatedGraph createWhenRoom(ServiceClient& client, uint32_t seed) {
        CreatedGraph created;
        vexa_test::eventually(
            [&] {
                created = client.createGraph(standInGraph("fits", 16, seed));
                return created.code != -125;
            },
            kReleaseWaitMs);
        EXPECT_EQ(0, created.code) << "the graph limit stays reached\n" << logTail();
        return created;
    }

    void destroyAndWaitFreed(ServiceClient& client, const CreatedGraph& graph) {
        EXPECT_EQ(0, client.destroyGraph(graph.id)) << logTail();
        EXPECT_TRUE(harness_.waitForLog("graph(" + std::to_string(graph.id) + ") destroyed", kReleaseWaitMs))
            << logTail();
    }
};

TEST_F(FailedFirstLoadTest, ATaggedJoinDroppedBeforeTheFirstLoadFailsLeavesNoRecord) {
    // Room for a graph still being freed beside the next one; a record left
    // behind each round fills it within two rounds.
    harness_.writeServiceConfig(e2e::standinAcceleratorConfig("", "\"max_graph_number\": 2"));
    ASSERT_TRUE(harness_.start({}));
    ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    ServiceClient loader("loader");
    ServiceClient dropper("dropper");
    ASSERT_TRUE(loader.ok() && dropper.ok()) << logTail();
    // The stand-in's devices have 512 MiB.
    const GraphSpec big = standInGraph("big", 1000);
    GraphSpec tagged = big;
    tagged.deviceTag = "T1";

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Ids count up: the round's graph takes the one after this.
        const CreatedGraph marker = createWhenRoom(loader, 1);
        ASSERT_EQ(0, marker.code);
        destroyAndWaitFreed(loader, marker);
        const uint64_t before = marker.id;
        const uint64_t loadSeq = loader.sendCreateGraph(big);
        const uint64_t tagSeq = dropper.sendCreateGraph(tagged);
        ASSERT_TRUE(loadSeq != 0 && tagSeq != 0);
        const int dropped = dropper.destroyGraph(before + 1, "T1");
        // No device can ever hold it: refused as too large, not as short of memory.
        EXPECT_EQ(vexa::VEXA_ERROR_GRAPH_TOO_LARGE, loader.awaitCreateGraph(loadSeq).code) << logTail();
        // Dropped before its load went out, or refused (no device serves
        // device tags here) when its create came after the first load failed.
        const int tagCode = dropper.awaitCreateGraph(tagSeq).code;
        EXPECT_TRUE(tagCode == -111 || tagCode == -5) << tagCode << "\n" << logTail();
        EXPECT_TRUE(dropped == 0 || dropped == -111 || dropped == -131) << dropped << "\n" << logTail();
    }
    // Both slots of the limit are free again.
    const CreatedGraph first = createWhenRoom(dropper, 2);
    const CreatedGraph second = createWhenRoom(dropper, 3);
    ASSERT_TRUE(first.code == 0 && second.code == 0);
    destroyAndWaitFreed(dropper, first);
    destroyAndWaitFreed(dropper, second);
    vexa::VexaMsgRspBase extra;
    EXPECT_FALSE(loader.receive(&extra, 500)) << "an answer came twice";
    EXPECT_FALSE(dropper.receive(&extra, 500)) << "an answer came twice";

    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kServiceTimeoutMs)) << logTail();
    EXPECT_EQ(0, harness_.countInLog("not freed")) << logTail();
}

// A member's graph requests on a graph that another user holds without a
// device tag, refused or accepted, and the member's going: the holder's
// tasks in flight and after each end once with status 0, and its graph goes
// only with its own destroy.
enum class Leaving { Exits, DropsItsTagThenExits };
// A priority create of the same bytes sent right ahead of the member's.
enum class Priority { None, FromAnotherClient, FromTheHolder };

struct KeepCase {
    const char* name;
    const char* memberTag;  // device tag of the member's load
    int memberCode;         // the member's answer
    Leaving leaving;
    bool memberFirst;  // the member creates the graph, the holder joins it
    const char* streamId;
    const char* scheduling;  // devices held for device tags or streams, if any
    // -1: the second create is sent once the first is answered; else it is
    // sent this many milliseconds after the first, before its answer.
    int overlapMs;
    Priority priority;
    int rounds;
};

const KeepCase kKeeps[] = {
    // No device is pinned to tags here: the member's load is refused.
    {"RefusedTaggedLoadThenExit", "t", -5, Leaving::Exits, false, "", "", -1, Priority::None, 1},
    {"TaggedLoadThenExit", "t", 0, Leaving::Exits, false, "", "\"bypass_device_number\": 1", -1, Priority::None, 1},
    {"TaggedLoadThenItsTagDropped", "t", 0, Leaving::DropsItsTagThenExits, false, "", "\"bypass_device_number\": 1", -1,
     Priority::None, 1},
    {"TaggedLoadOfAStreamGraphThenExit", "t", 0, Leaving::Exits, false, "s",
     "\"bypass_device_number\": 1, \"stream_device_number\": 1", -1, Priority::None, 1},
    {"TaggedCreatorExitsUnderAnUntaggedHolder", "t", 0, Leaving::Exits, true, "", "\"bypass_device_number\": 1", -1,
     Priority::None, 1},
    // Both creates of fresh bytes in flight at once: each is answered by its
    // own load, so the member's refusal never reaches the holder.
    {"RefusedTaggedLoadRightBehindTheHoldersFirstLoad", "t", -5, Leaving::Exits, false, "", "", 0, Priority::None, 1},
    {"RefusedTaggedLoadAMillisecondBehindTheHoldersFirstLoad", "t", -5, Leaving::Exits, false, "", "", 1,
     Priority::None, 1},
    {"HoldersFirstLoadRightBehindARefusedTaggedLoad", "t", -5, Leaving::Exits, true, "", "", 0, Priority::None, 1},
    // A priority create and the member's tagged create right behind it: each
    // load goes where its own request asks, so only the member is refused.
    {"AnotherClientsPriorityCreateAndRefusedTaggedCreateBehindTheHoldersFirstLoad", "T1", -5, Leaving::Exits, false, "",
     "", 0, Priority::FromAnotherClient, 2},
    {"HoldersPriorityUpdateAndRefusedTaggedCreateBehindItsFirstLoad", "T1", -5, Leaving::Exits, false, "", "", 0,
     Priority::FromTheHolder, 3},
};

class GraphKeepTest : public e2e::ServiceTest, public testing::WithParamInterface<KeepCase> {
protected:
    static constexpr int kTasks = 16;

    void start(const std::string& scheduling, int allocLatencyMs) {
        harness_.writeServiceConfig(
            "{\n"
            "  \"service_settings\": { \"kindler_boot_timeout_sec\": 3 },\n"
            "  \"fake_device_settings\": { \"enable_fake_device\": true, \"fake_device_number\": 3,\n"
            "      \"alloc_graph_latency\": " +
            std::to_string(allocLatencyMs) +
            ", \"load_tensor_latency\": 1, \"get_result_latency\": 50 },\n"
            "  \"scheduler_config\": [ { \"subclass\": 0" +
            (scheduling.empty() ? std::string() : ", " + scheduling) +
            " } ],\n"
            "  \"security_settings\": { \"user_group\": \"users\" },\n"
            "  \"log_level\": { \"log_process\": \"on\" },\n"
            "  \"debug_settings\": { \"debug_service\": true, \"debug_process\": { \"graph_manager\": \"on\" } }\n"
            "}\n");
        ASSERT_TRUE(harness_.start({}));
        ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    }

    // One round on fresh bytes, up to the holder's graph being freed.
    void keepRound(const KeepCase& k, int round);

    // The holder's create, then the priority create and the member's tagged
    // create right behind it, before either is answered; the priority
    // create is answered 0, and another client's claim goes again.
    void priorityCreates(const KeepCase& k, ServiceClient& holder, ServiceClient& member, const GraphSpec& spec,
                         const GraphSpec& tagged, CreatedGraph* graph) {
        ServiceClient other("other");
        ASSERT_TRUE(other.ok()) << logTail();
        ServiceClient& updater = k.priority == Priority::FromTheHolder ? holder : other;
        GraphSpec update = spec;
        update.updateRuntimePriority = true;
        update.runtimePriority = 5;
        const uint64_t holderSeq = holder.sendCreateGraph(spec);
        if (k.overlapMs < 0) {
            *graph = holder.awaitCreateGraph(holderSeq);
            ASSERT_EQ(0, graph->code) << logTail();
        } else if (&updater == &other) {
            const std::string taken = "[CreateGraph#1] clientId=" + std::to_string(holder.id()) + " graphId=";
            ASSERT_TRUE(harness_.waitForLog(taken, kReleaseWaitMs)) << logTail();
        }
        const uint64_t updateSeq = updater.sendCreateGraph(update);
        const uint64_t memberSeq = member.sendCreateGraph(tagged);
        ASSERT_TRUE(holderSeq != 0 && updateSeq != 0 && memberSeq != 0) << logTail();
        if (k.overlapMs >= 0) {
            *graph = holder.awaitCreateGraph(holderSeq);
            ASSERT_EQ(0, graph->code) << logTail();
        }
        CreatedGraph updated = updater.awaitCreateGraph(updateSeq);
        ASSERT_EQ(0, updated.code) << logTail();
        EXPECT_EQ(graph->id, updated.id);
        ASSERT_EQ(k.memberCode, member.awaitCreateGraph(memberSeq).code) << logTail();
        if (&updater == &other) {
            EXPECT_EQ(0, other.destroyGraph(graph->id)) << logTail();
        }
    }
};

TEST_P(GraphKeepTest, AMembersRequestsNeverTakeTheHoldersGraph) {
    const KeepCase& k = GetParam();
    // Another client's create may overtake the holder's: it waits until the
    // holder's is taken, within the holder's first load.
    start(k.scheduling, k.priority == Priority::FromAnotherClient ? 400 : 1);
    for (int round = 0; round < k.rounds && !HasFatalFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        keepRound(k, round);
    }
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kServiceTimeoutMs)) << logTail();
    EXPECT_EQ(0, harness_.countInLog("not freed")) << logTail();
}

void GraphKeepTest::keepRound(const KeepCase& k, int round) {
    ServiceClient holder("holder");
    auto member = std::make_unique<ServiceClient>("member");
    ASSERT_TRUE(holder.ok() && member->ok()) << logTail();
    const uint64_t memberId = member->id();

    GraphSpec spec;
    spec.name = "held";
    spec.bytes = std::string("graph bytes of ") + k.name + " " + std::to_string(round);
    spec.streamId = k.streamId;
    GraphSpec tagged = spec;
    tagged.deviceTag = k.memberTag;
    CreatedGraph graph;
    if (k.priority != Priority::None) {
        priorityCreates(k, holder, *member, spec, tagged, &graph);
        if (HasFatalFailure()) {
            return;
        }
    } else if (k.overlapMs >= 0) {
        ServiceClient& first = k.memberFirst ? *member : holder;
        ServiceClient& second = k.memberFirst ? holder : *member;
        const uint64_t firstSeq = first.sendCreateGraph(k.memberFirst ? tagged : spec);
        std::this_thread::sleep_for(std::chrono::milliseconds(k.overlapMs));
        const uint64_t secondSeq = second.sendCreateGraph(k.memberFirst ? spec : tagged);
        ASSERT_TRUE(firstSeq != 0 && secondSeq != 0) << logTail();
        graph = holder.awaitCreateGraph(k.memberFirst ? secondSeq : firstSeq);
        CreatedGraph joined = member->awaitCreateGraph(k.memberFirst ? firstSeq : secondSeq);
        ASSERT_EQ(0, graph.code) << logTail();
        ASSERT_EQ(k.memberCode, joined.code) << logTail();
        if (joined.code == 0) {
            EXPECT_EQ(graph.id, joined.id);
        }
    } else if (k.memberFirst) {
        CreatedGraph created = member->createGraph(tagged);
        ASSERT_EQ(k.memberCode, created.code) << logTail();
        graph = holder.createGraph(spec);
        ASSERT_EQ(0, graph.code) << logTail();
        EXPECT_EQ(created.id, graph.id);
    } else {
        graph = holder.createGraph(spec);
        ASSERT_EQ(0, graph.code) << logTail();
        CreatedGraph joined = member->createGraph(tagged);
        ASSERT_EQ(k.memberCode, joined.code) << logTail();
        if (joined.code == 0) {
            EXPECT_EQ(graph.id, joined.id);
        }
    }

    Sent inFlight;
    ASSERT_TRUE(sendTasks(holder, graph, kTasks, &inFlight));
    if (k.leaving == Leaving::DropsItsTagThenExits) {
        EXPECT_EQ(0, member->destroyGraph(graph.id, k.memberTag)) << logTail();
    }
    member.reset();
    const std::string left = "graph clean work done for unregister client(id:" + std::to_string(memberId) + ")";
    ASSERT_TRUE(harness_.waitForLog(left, kReleaseWaitMs)) << logTail();
    // Queued behind the member's per-tag destroys: they have all run once
    // this is answered.
    GraphSpec marker;
    marker.name = "marker";
    marker.bytes = std::string("marker bytes of ") + k.name + " " + std::to_string(round);
    CreatedGraph after = holder.createGraph(marker);
    ASSERT_EQ(0, after.code) << logTail();

    Ends ends = collect(holder, inFlight);
    for (uint64_t seq : inFlight.seqs) {
        EXPECT_EQ(0, ends.created[seq]) << "request " << seq << "\n" << logTail();
        EXPECT_EQ(std::vector<int>{0}, ends.done[seq]) << "request " << seq << "\n" << logTail();
    }
    EXPECT_EQ(0, ends.others);
    InferencePlan plan;
    plan.count = 4;
    InferenceOutcome later = e2e::runInferences(holder, graph, plan);
    EXPECT_TRUE(later.faults.empty() && later.completed == 4) << later.summary() << "\n" << logTail();

    const std::string freed = "graph(" + std::to_string(graph.id) + ") destroyed";
    EXPECT_EQ(0, harness_.countInLog(freed)) << logTail();
    EXPECT_EQ(0, holder.destroyGraph(graph.id)) << logTail();
    EXPECT_EQ(0, holder.destroyGraph(after.id)) << logTail();
    EXPECT_TRUE(harness_.waitForLog(freed, kReleaseWaitMs)) << logTail();
}

INSTANTIATE_TEST_SUITE_P(Cases, GraphKeepTest, testing::ValuesIn(kKeeps),
                         [](const testing::TestParamInfo<KeepCase>& info) { return info.param.name; });

}  // namespace
