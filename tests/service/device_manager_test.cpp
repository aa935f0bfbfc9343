// Device manager: settings and their limits, which scheduler gets each new
// device, how loads and unloads are routed or refused, plug-out and plug-in
// of devices (a new work thread only after the old one is gone), resets by
// device id, devices that never open, the thermal refresh and destruction
// while work flows. Devices are simulated, or opened through the stand-in of
// the device-access library where the real path matters.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/VexaError.h"
#include "protocol/vexa_message.pb.h"
#include "rudo/rudo_graph_file.h"
#include "rudo/rudo_standin.h"
#include "service/src/DeviceManager.h"
#include "service/src/DeviceSchedulerSqueeze2.h"
#include "service/src/InfoPrinter.h"
#include "service/src/VexaGraph.h"
#include "service/src/VexaStatus.h"
#include "service/src/WorkThread.h"
#include "tests/common/FakeTaskManager.h"
#include "tests/common/ScriptedDevice.h"
#include "tests/common/TestWait.h"
#include "tests/common/WorkerTestHelpers.h"
#include "utils/ConnectionUDS.h"
#include "utils/Singleton.h"
#include "tests/service/support/ServiceTestHelpers.h"

namespace {

using vexa::DeviceManager;
using vexa::DeviceSchedulerBase;
using vexa::GraphPtr;
using vexa::WorkThreadRef;
using vexa_test::eventually;
using vexa_test::FakeTaskManager;
using vexa_test::makeTestGraph;
using vexa_test::useServiceConfig;

constexpr int kNoAnswer = INT_MIN;

// Simulated devices without latency to speak of, no thermal refresh, and a
// scheduler_config element for `subclass` with `members` (JSON members).
// Every `intervalMs` the squeeze scheduler plans again, and switches out the
// graphs that went idle.
std::string fakeDeviceConfig(int subclass, const std::string& members = "", int thermalMs = 0, int intervalMs = 50) {
    std::string element = R"({"subclass": )" + std::to_string(subclass) + R"(, "device_schedule_interval": )" +
                          std::to_string(intervalMs);
    if (!members.empty()) {
        element += ", " + members;
    }
    element += "}";
    return R"({"fake_device_settings": {"enable_fake_device": true, "alloc_graph_latency": 1,
                "load_tensor_latency": 1, "get_result_latency": 1, "latency_distribution_stddev": 0},
              "service_settings": {"update_thermal_interval": )" +
           std::to_string(thermalMs) + R"(, "max_cached_graph_number": 4},
              "scheduler_config": [)" +
           element + "]}";
}

std::vector<std::string> deviceNames(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back("Fake" + std::to_string(i));
    }
    return names;
}

struct DeviceRow {
    std::string name;
    int id = 0;
    int groupId = 0;
    float temperature = 0;
    std::vector<std::string> graphs;
};

std::vector<DeviceRow> statusRows(DeviceManager& manager) {
    auto status = std::make_shared<vexa::VexaStatus>();
    manager.queryDeviceStatus(status);
    std::vector<DeviceRow> rows;
    for (const vexa::VexaStatusDevice& device : status->devices) {
        DeviceRow row;
        row.name = device.name;
        row.id = device.id;
        row.groupId = device.groupId;
        row.temperature = device.temperature;
        for (const auto& graph : device.graphs) {
            row.graphs.push_back(graph.graphName);
        }
        rows.push_back(row);
    }
    return rows;
}

int rowsNamed(DeviceManager& manager, const std::string& name) {
    int count = 0;
    for (const DeviceRow& row : statusRows(manager)) {
        count += row.name == name ? 1 : 0;
    }
    return count;
}

// A squeeze2 scheduler that remembers every device it was given, standing in
// for the kinds the factory cannot make.
class RecordingScheduler : public vexa::DeviceSchedulerSqueeze2 {
public:
    using DeviceSchedulerSqueeze2::DeviceSchedulerSqueeze2;
    ~RecordingScheduler() override {
        if (!isStopped()) {
            ++*stillRunningAtDestruction;
        }
    }

    std::atomic<int>* stillRunningAtDestruction = nullptr;

    std::set<std::string> given() {
        std::lock_guard<std::mutex> lock(mutex_);
        return given_;
    }

protected:
    bool mapResource() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& worker : addedWorkers) {
                given_.insert(worker->getDeviceName());
            }
        }
        return DeviceSchedulerSqueeze2::mapResource();
    }

private:
    std::mutex mutex_;
    std::set<std::string> given_;
};

// A manager with the reports, the task manager and the reset answers of a
// test. Withdrawn requests for work are confirmed at once unless held.
class DeviceManagerRig {
public:
    DeviceManagerRig() {
        tm.onDescheduleWorker = [this](WorkThreadRef ref, GraphPtr graph) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (holdWithdrawals_) {
                    held_.emplace_back(ref, graph);
                    return;
                }
            }
            if (auto worker = ref.lock()) {
                worker->enqueueAbortApplyTaskDone(graph);
            }
        };
    }
    ~DeviceManagerRig() {
        releaseWithdrawals();
        manager.reset();
        tm.drainHooks();
    }

    DeviceManager::Collaborators collaborators() {
        DeviceManager::Collaborators with;
        with.printer = printer;
        with.loadDone = [this](GraphPtr graph, int code) {
            std::lock_guard<std::mutex> lock(mutex_);
            loads_[graph->getId()].push_back(code);
        };
        with.unloadDone = [this](GraphPtr graph) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++unloads_[graph->getId()];
        };
        with.failGraphTasks = [this](GraphPtr graph, int code) {
            std::lock_guard<std::mutex> lock(mutex_);
            failed_[graph->getId()].push_back(code);
        };
        with.restoreGraphTasks = [this](GraphPtr graph) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++restored_[graph->getId()];
        };
        with.workThread.tasks = &tm;
        with.workThread.answerReset = [this](int code, vexa::RequestPtr) {
            std::lock_guard<std::mutex> lock(mutex_);
            resets_.push_back(code);
        };
        if (recordSchedulers) {
            with.makeScheduler = [this](const char* kind, DeviceSchedulerBase::Reports reports) {
                auto scheduler = std::make_unique<RecordingScheduler>(kind, std::move(reports));
                scheduler->stillRunningAtDestruction = &schedulersRunningAtDestruction;
                std::lock_guard<std::mutex> lock(mutex_);
                schedulers_[kind] = scheduler.get();
                vexa::DeviceSchedulerRunner runner(std::move(scheduler));
                runner.start();
                return runner;
            };
        } else if (noSchedulers || squeezeOnly) {
            const bool squeeze = squeezeOnly;
            with.makeScheduler = [squeeze](const char* kind, DeviceSchedulerBase::Reports reports) {
                vexa::DeviceSchedulerRunner scheduler;
                if (squeeze && std::string(kind) == "squeeze2") {
                    scheduler = vexa::DeviceSchedulerRunner(
                        std::make_unique<vexa::DeviceSchedulerSqueeze2>(kind, std::move(reports)));
                    scheduler.start();
                }
                return scheduler;
            };
        }
        return with;
    }

    void open(int subclass, std::vector<std::string> names, const std::string& groupTag = "") {
        manager =
            std::make_shared<DeviceManager>("DeviceManager" + std::to_string(subclass), groupTag, collaborators());
        manager->setDeviceList(subclass, std::move(names));
    }

    // The codes reported for the graph's loads so far.
    std::vector<int> loads(const GraphPtr& graph) {
        std::lock_guard<std::mutex> lock(mutex_);
        return loads_[graph->getId()];
    }
    int waitLoad(const GraphPtr& graph) {
        if (!eventually([&] { return !loads(graph).empty(); })) {
            return kNoAnswer;
        }
        return loads(graph).front();
    }
    int unloads(const GraphPtr& graph) {
        std::lock_guard<std::mutex> lock(mutex_);
        return unloads_[graph->getId()];
    }
    // The codes the graph's waiting tasks were failed with so far.
    std::vector<int> failed(const GraphPtr& graph) {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_[graph->getId()];
    }
    // How often the graph's tasks were let wait again for a device.
    int restored(const GraphPtr& graph) {
        std::lock_guard<std::mutex> lock(mutex_);
        return restored_[graph->getId()];
    }
    std::vector<int> resets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return resets_;
    }
    std::set<std::string> givenTo(const std::string& kind) {
        RecordingScheduler* scheduler = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = schedulers_.find(kind);
            scheduler = it != schedulers_.end() ? it->second : nullptr;
        }
        return scheduler != nullptr ? scheduler->given() : std::set<std::string>{};
    }

    void holdWithdrawals() {
        std::lock_guard<std::mutex> lock(mutex_);
        holdWithdrawals_ = true;
    }
    size_t heldWithdrawals() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_.size();
    }
    void releaseWithdrawals() {
        std::vector<std::pair<WorkThreadRef, GraphPtr>> held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            holdWithdrawals_ = false;
            held.swap(held_);
        }
        for (auto& entry : held) {
            if (auto worker = entry.first.lock()) {
                worker->enqueueAbortApplyTaskDone(entry.second);
            }
        }
    }

    // Set before open().
    bool recordSchedulers = false;
    bool noSchedulers = false;
    // Where the manager's prints register; none when null.
    vexa::InfoPrinter* printer = nullptr;
    bool squeezeOnly = false;  // every other kind fails to be made

    FakeTaskManager tm;  // outlives the manager
    std::shared_ptr<DeviceManager> manager;
    // Recording schedulers whose thread still ran when their destructor began.
    std::atomic<int> schedulersRunningAtDestruction{0};

private:
    std::mutex mutex_;
    bool holdWithdrawals_ = false;
    std::vector<std::pair<WorkThreadRef, GraphPtr>> held_;
    std::map<unsigned long, std::vector<int>> loads_;
    std::map<unsigned long, int> unloads_;
    std::vector<int> resets_;
    std::map<unsigned long, std::vector<int>> failed_;
    std::map<unsigned long, int> restored_;
    std::map<std::string, RecordingScheduler*> schedulers_;
};

template <typename Body>
std::string captureLog(Body body) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

// Waits until the plug events sent so far are handled.
bool plugThreadsDone(const std::shared_ptr<DeviceManager>& manager) {
    return manager->waitForOpenings(30000);
}

TEST(DeviceManagerSettingsTest, GraphsPerDeviceAreClampedAndTheCacheNeverHoldsFewer) {
    struct Case {
        int subclass;
        std::string members;
        int maxCachedSetting;
        int wantPerDevice;
        unsigned long wantCached;
    };
    const std::vector<Case> cases = {
        {601, R"("max_graph_per_device": 0)", 4, 1, 4},
        {602, R"("max_graph_per_device": -3)", 4, 1, 4},
        {603, R"("max_graph_per_device": 2)", 1, 2, 2},
        {604, R"("max_graph_per_device": 7)", 0, 2, 2},
        {605, "", 6, 1, 6},
    };
    for (const Case& c : cases) {
        std::string config = fakeDeviceConfig(c.subclass, c.members);
        config.replace(config.find("\"max_cached_graph_number\": 4"), 28,
                       "\"max_cached_graph_number\": " + std::to_string(c.maxCachedSetting));
        useServiceConfig(config);
        DeviceManagerRig rig;
        rig.open(c.subclass, {});
        EXPECT_EQ(c.wantPerDevice, rig.manager->getMaxGraphNumPerDevice()) << c.subclass;
        EXPECT_EQ(c.wantCached, rig.manager->getMaxCachedGraphNum()) << c.subclass;
        // Every graph routed here carries the limit, refused or not.
        GraphPtr graph = makeTestGraph(1);
        rig.manager->enqueueLoadGraph(graph, {});
        EXPECT_EQ(c.wantPerDevice, graph->getMaxGraphNumPerDevice()) << c.subclass;
    }
}

TEST(DeviceManagerSettingsTest, ACountInTheGraphTagMapThatIsNotANumberStopsTheManager) {
    const std::vector<std::pair<int, std::string>> cases = {
        {611, R"("graph_tag_map": {"a": "many"})"},
        {612, R"("graph_tag_map": {"a": 1, "b": "2x"})"},
        {613, R"("graph_tag_map": {"a": -1})"},
        {614, R"("graph_tag_map": {"a": 1.5})"},
    };
    for (const auto& c : cases) {
        useServiceConfig(fakeDeviceConfig(c.first, c.second));
        DeviceManagerRig rig;
        rig.manager = std::make_shared<DeviceManager>("DeviceManagerBad", "", rig.collaborators());
        try {
            rig.manager->setDeviceList(c.first, deviceNames(1));
            ADD_FAILURE() << c.second << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ("Please check \"graph_tag_map\" configuration in vexa_service.config", e.what());
        }
        // Nothing was opened before the settings failed.
        EXPECT_TRUE(statusRows(*rig.manager).empty()) << c.second;
    }
}

TEST(DeviceManagerSettingsTest, DevicePrintSwitchesRegisterWithTheInfoPrinterUntilDestruction) {
    struct Case {
        std::string fps, utilization, snapshot;
        bool registered;
    };
    const std::vector<Case> cases = {
        {"on", "off", "none", true},  {"off", "on", "none", true},   {"off", "off", "FULL", true},
        {"off", "off", "base", true}, {"off", "off", "none", false}, {"On", "off", "table", false},
    };
    vexa::InfoPrinter own{vexa::InfoPrinter::Parts()};
    vexa::InfoPrinter* printer = &own;
    for (const Case& c : cases) {
        useServiceConfig(fakeDeviceConfig(615));
        useServiceConfig(R"({"debug_settings": {"info_printer": {"device_fps": ")" + c.fps +
                         R"(", "device_utilization": ")" + c.utilization + R"(", "device_snapshot_mode": ")" +
                         c.snapshot + R"("}}})");
        auto rig = std::make_unique<DeviceManagerRig>();
        rig->printer = printer;
        rig->open(615, {});
        vexa::PrintInfoListener* listener = rig->manager.get();
        // Registering again fails exactly when the manager is listed.
        const bool listed = !printer->registerListener(listener);
        EXPECT_EQ(c.registered, listed) << c.fps << c.utilization << c.snapshot;
        if (!listed) {
            printer->unregisterListener(listener);
        }
        rig.reset();
        // Gone from the printer's list with the manager.
        EXPECT_TRUE(printer->registerListener(listener)) << c.snapshot;
        printer->unregisterListener(listener);
    }
    useServiceConfig(R"({"debug_settings": {"info_printer": {"device_fps": "off", "device_utilization": "off",
                                                              "device_snapshot_mode": "none"}}})");
}

TEST(DeviceManagerAssignmentTest, QuotasAreFilledInOrderAndSqueezeTakesTheRest) {
    struct Case {
        int subclass;
        std::string members;
        int devices;
        std::map<std::string, std::set<std::string>> want;
    };
    const std::vector<Case> cases = {
        {621,
         R"("graph_tag_map": {"a": 1, "b": 2})",
         5,
         {{"tag", {"Fake0", "Fake1", "Fake2"}}, {"squeeze2", {"Fake3", "Fake4"}}}},
        {622,
         R"("stream_device_number": 1, "bypass_device_number": 1, "sgad_device_number": 1)",
         5,
         {{"stream", {"Fake0"}}, {"bypass", {"Fake1"}}, {"sgad", {"Fake2"}}, {"squeeze2", {"Fake3", "Fake4"}}}},
        {623,
         R"("use_sgad_by_default": true, "sgad_device_number": 2)",
         4,
         {{"sgad", {"Fake0", "Fake1", "Fake2", "Fake3"}}, {"squeeze2", {}}}},
        {624,
         R"("use_sgad_by_default": true, "sgad_device_number": 0)",
         4,
         {{"sgad", {}}, {"squeeze2", {"Fake0", "Fake1", "Fake2", "Fake3"}}}},
        {625, R"("stream_device_number": -2)", 2, {{"stream", {}}, {"squeeze2", {"Fake0", "Fake1"}}}},
    };
    for (const Case& c : cases) {
        useServiceConfig(fakeDeviceConfig(c.subclass, c.members));
        DeviceManagerRig rig;
        rig.recordSchedulers = true;
        rig.open(c.subclass, deviceNames(c.devices));
        for (const auto& expected : c.want) {
            EXPECT_TRUE(eventually([&] { return rig.givenTo(expected.first) == expected.second; }))
                << c.subclass << " " << expected.first;
        }
        // A scheduler's thread must not call into a subclass being destroyed.
        rig.manager.reset();
        EXPECT_EQ(rig.schedulersRunningAtDestruction.load(), 0) << c.subclass;
    }
}

// Devices are asked of every kind but only squeeze2 can be made: graphs that
// need another kind are refused at once, while the devices all serve squeeze2.
TEST(DeviceManagerRoutingTest, GraphsWithoutTheirSchedulerAreRefusedAndOthersLoad) {
    useServiceConfig(fakeDeviceConfig(
        631, R"("graph_tag_map": {"a": 1, "b": 2}, "stream_device_number": 1, "bypass_device_number": 1,
               "sgad_device_number": 1)"));
    DeviceManagerRig rig;
    rig.squeezeOnly = true;
    const std::string opened = captureLog([&] { rig.open(631, deviceNames(5)); });
    EXPECT_TRUE(vexa_test::contains(opened, "DEVICE OPENED : 5")) << opened;

    struct Case {
        std::string kind;
        std::function<void(vexa::VexaGraph&)> mark;
        std::string deviceTag;  // of the load itself
        int code;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"tag", [](vexa::VexaGraph& g) { g.setTag("a"); }, "", vexa::VEXA_ERROR_INVALID_PARAMETER,
         "Error: No device is set for tag scheduler, subclass = 631, required tag = a"},
        {"stream", [](vexa::VexaGraph& g) { g.setStreamId("s1"); }, "", vexa::VEXA_ERROR_INVALID_PARAMETER,
         "Error: No device is set for stream scheduler, subclass = 631, required streamId = s1"},
        {"device tag", [](vexa::VexaGraph& g) { g.addDeviceTag(7, "cam"); }, "cam", vexa::VEXA_ERROR_INVALID_PARAMETER,
         "Error: No device is set for bypass scheduler, subclass = 631"},
        // Another client's tag on the graph does not route this load.
        {"device tag of another request", [](vexa::VexaGraph& g) { g.addDeviceTag(7, "cam"); }, "", 0, ""},
        {"sgad", [](vexa::VexaGraph& g) { g.setUseSGAD(true); }, "", vexa::VEXA_ERROR_INVALID_PARAMETER,
         "Error: No device is set for SGAD scheduler, subclass = 631"},
        {"plain", [](vexa::VexaGraph&) {}, "", 0, ""},
    };
    unsigned long id = 1;
    for (const Case& c : cases) {
        GraphPtr graph = makeTestGraph(id++);
        c.mark(*graph);
        vexa::GraphPlacementConfig config{{"RuntimePriority", "0"}};
        if (!c.deviceTag.empty()) {
            config["DeviceTag"] = c.deviceTag;
        }
        const std::string log = captureLog([&] { rig.manager->enqueueLoadGraph(graph, config); });
        EXPECT_EQ(c.code, rig.waitLoad(graph)) << c.kind;
        if (!c.line.empty()) {
            EXPECT_TRUE(vexa_test::contains(log, c.line)) << c.kind << ": " << log;
        }
        // Each unload is answered once, by squeeze2 or at once.
        rig.manager->enqueueUnloadGraph(graph, {});
        EXPECT_TRUE(eventually([&] { return rig.unloads(graph) == 1; })) << c.kind;
        EXPECT_EQ(1u, rig.loads(graph).size()) << c.kind;
    }
}

TEST(DeviceManagerRoutingTest, AManagerWithoutSqueezeDevicesRefusesPlainGraphs) {
    useServiceConfig(fakeDeviceConfig(632));
    DeviceManagerRig rig;
    rig.open(632, {});
    GraphPtr graph = makeTestGraph(1);
    const std::string log = captureLog([&] { rig.manager->enqueueLoadGraph(graph, {}); });
    EXPECT_EQ(vexa::VEXA_ERROR_NO_DEVICE_FOR_GRAPH, rig.waitLoad(graph));
    EXPECT_TRUE(vexa_test::contains(log, "Error: No device available in SqueezeScheduler(")) << log;
    EXPECT_TRUE(vexa_test::contains(log, "), SqueezeDeviceNumber=0")) << log;
    EXPECT_FALSE(rig.manager->hasGraphloaded());
}

TEST(DeviceManagerLoadTest, AGraphLoadsOntoASimulatedDeviceAndLeavesAgain) {
    useServiceConfig(fakeDeviceConfig(641));
    DeviceManagerRig rig;
    rig.open(641, deviceNames(2));
    EXPECT_FALSE(rig.manager->hasGraphloaded());

    GraphPtr graph = makeTestGraph(1, "net");
    rig.manager->enqueueLoadGraph(graph, {{"RuntimePriority", "3"}});
    ASSERT_EQ(0, rig.waitLoad(graph));
    EXPECT_TRUE(rig.manager->hasGraphloaded());
    int holders = 0;
    const std::vector<DeviceRow> rows = statusRows(*rig.manager);
    ASSERT_EQ(2u, rows.size());
    for (const DeviceRow& row : rows) {
        EXPECT_EQ(-1, row.groupId);
        EXPECT_TRUE(rig.manager->hasDevice(static_cast<unsigned>(row.id)));
        holders += row.graphs == std::vector<std::string>{"net"} ? 1 : 0;
    }
    EXPECT_GE(holders, 1);

    vexa::InfoPackage package;
    rig.manager->updateInfoPackage(&package);
    ASSERT_EQ(2, package.devices_size());
    int snapshotHolders = 0;
    for (const vexa::InfoDevice& device : package.devices()) {
        EXPECT_TRUE(rig.manager->hasDevice(static_cast<unsigned>(device.device_id())));
        if (device.current_graph_name_size() == 1) {
            ++snapshotHolders;
            EXPECT_EQ("net", device.current_graph_name(0));
            EXPECT_EQ(1, device.current_graph_load_time_size());
            ASSERT_EQ(1, device.current_figure_size());
            EXPECT_FLOAT_EQ(90.5f, device.current_figure(0));
        }
    }
    EXPECT_EQ(holders, snapshotHolders);

    // No scheduler here serves device tags: an unload for one is done at
    // once and leaves the graph where it is.
    rig.manager->enqueueUnloadGraph(graph, {{"DeviceTag", "zz"}});
    EXPECT_TRUE(eventually([&] { return rig.unloads(graph) == 1; }));
    EXPECT_TRUE(rig.manager->hasGraphloaded());

    rig.manager->enqueueUnloadGraph(graph, {});
    EXPECT_TRUE(eventually([&] { return rig.unloads(graph) == 2; }));
    EXPECT_FALSE(rig.manager->hasGraphloaded());
}

TEST(DeviceManagerStatusTest, AGroupTagIsReadAsTheNumberItStartsWith) {
    const std::vector<std::pair<std::string, int>> cases = {{"17", 17},  {"0", 0},   {"vm-a", 0},
                                                            {"12x", 12}, {" +7", 7}, {"99999999999", -1}};
    int subclass = 650;
    for (const auto& c : cases) {
        useServiceConfig(fakeDeviceConfig(++subclass));
        DeviceManagerRig rig;
        rig.manager = std::make_shared<DeviceManager>("DeviceManagerGroup", c.first, rig.collaborators());
        vexa::GroupDeviceInfo info;
        info.groupTag = c.first;
        info.deviceNum = 1;
        info.subclass = subclass;
        info.maxGraphNumPerDevice = 5;
        rig.manager->setDeviceList(subclass, deviceNames(1), info);
        // The group's values, not the configuration's, and clamped too.
        EXPECT_EQ(2, rig.manager->getMaxGraphNumPerDevice());
        const std::vector<DeviceRow> rows = statusRows(*rig.manager);
        ASSERT_EQ(1u, rows.size()) << c.first;
        EXPECT_EQ(c.second, rows[0].groupId) << c.first;
    }
}

TEST(DeviceManagerResetTest, TheWorkThreadOfTheIdAnswersAndAnUnknownIdGetsMinusFour) {
    useServiceConfig(fakeDeviceConfig(661));
    DeviceManagerRig rig;
    rig.open(661, deviceNames(2));
    const std::vector<DeviceRow> rows = statusRows(*rig.manager);
    ASSERT_EQ(2u, rows.size());

    const std::vector<std::pair<unsigned, int>> cases = {
        {static_cast<unsigned>(rows[1].id), 0},
        {static_cast<unsigned>(rows[0].id + rows[1].id + 100), vexa::VEXA_ERROR_DEVICE_NOT_FOUND},
    };
    std::vector<int> want;
    for (const auto& c : cases) {
        rig.manager->enqueueResetDevice(c.first, nullptr);
        want.push_back(c.second);
        EXPECT_TRUE(eventually([&] { return rig.resets().size() == want.size(); })) << c.first;
    }
    EXPECT_EQ(want, rig.resets());
}

// The old work thread holds a graph whose unload waits until the test lets
// it finish: plug-ins meanwhile make no work thread, and afterwards exactly
// one.
TEST(DeviceManagerPlugTest, ANewWorkThreadComesOnlyAfterTheOldOneIsRemoved) {
    useServiceConfig(fakeDeviceConfig(671));
    DeviceManagerRig rig;
    rig.open(671, deviceNames(1));
    GraphPtr graph = makeTestGraph(1);
    rig.manager->enqueueLoadGraph(graph, {{"RuntimePriority", "0"}});
    ASSERT_EQ(0, rig.waitLoad(graph));
    const int oldId = statusRows(*rig.manager).at(0).id;

    EXPECT_FALSE(rig.manager->enqueuePlugoutDevice(672, "Fake0"));
    EXPECT_FALSE(rig.manager->enqueuePluginDevice(672, "Fake0"));

    rig.holdWithdrawals();
    ASSERT_TRUE(rig.manager->enqueuePlugoutDevice(671, "Fake0"));
    ASSERT_TRUE(eventually([&] { return rig.heldWithdrawals() == 1; }));
    EXPECT_EQ(1u, rig.manager->getDeviceResetTimes("Fake0"));
    EXPECT_FALSE(rig.manager->hasDevice(static_cast<unsigned>(oldId)));

    ASSERT_TRUE(rig.manager->enqueuePluginDevice(671, "Fake0"));
    ASSERT_TRUE(rig.manager->enqueuePluginDevice(671, "Fake0"));
    // The second plug-in leaves at once; the first waits for the old one.
    EXPECT_FALSE(rig.manager->waitForOpenings(200));  // room for a wrong creation to show
    EXPECT_EQ(0, rowsNamed(*rig.manager, "Fake0"));

    rig.releaseWithdrawals();
    ASSERT_TRUE(eventually([&] { return rowsNamed(*rig.manager, "Fake0") == 1; }));
    ASSERT_TRUE(plugThreadsDone(rig.manager));
    const std::vector<DeviceRow> rows = statusRows(*rig.manager);
    ASSERT_EQ(1u, rows.size());
    EXPECT_NE(oldId, rows[0].id);
    EXPECT_EQ(1u, rig.manager->getDeviceResetTimes("Fake0"));
}

// A graph whose device leaves waits to be placed again while another device
// of the manager serves; its tasks fail once the last device has gone.
TEST(DeviceManagerPlugTest, AGraphsTasksFailOnlyWhenNoDeviceIsLeft) {
    // Plans only when a device comes or goes: idle graphs stay where they
    // were loaded, so the status tells which device holds which.
    useServiceConfig(fakeDeviceConfig(674, "", 0, 3600000));
    DeviceManagerRig rig;
    rig.open(674, deviceNames(2));
    // Two graphs on two devices: each device holds one of them.
    GraphPtr first = makeTestGraph(1, "first");
    GraphPtr second = makeTestGraph(2, "second");
    rig.manager->enqueueLoadGraph(first, {{"RuntimePriority", "0"}});
    rig.manager->enqueueLoadGraph(second, {{"RuntimePriority", "0"}});
    ASSERT_EQ(0, rig.waitLoad(first));
    ASSERT_EQ(0, rig.waitLoad(second));
    std::string holder;
    std::string other;
    for (const DeviceRow& row : statusRows(*rig.manager)) {
        (row.graphs == std::vector<std::string>{"first"} ? holder : other) = row.name;
    }
    ASSERT_FALSE(holder.empty());
    ASSERT_FALSE(other.empty());

    ASSERT_TRUE(rig.manager->enqueuePlugoutDevice(674, holder));
    ASSERT_TRUE(eventually([&] { return rowsNamed(*rig.manager, holder) == 0; }));
    ASSERT_TRUE(plugThreadsDone(rig.manager));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a wrong failure to show
    EXPECT_TRUE(rig.failed(first).empty());

    ASSERT_TRUE(rig.manager->enqueuePlugoutDevice(674, other));
    const std::vector<int> noDevice{vexa::VEXA_ERROR_NO_DEVICE_FOR_GRAPH};
    EXPECT_TRUE(eventually([&] { return rig.failed(first) == noDevice && rig.failed(second) == noDevice; }))
        << rig.failed(first).size() << " " << rig.failed(second).size();
    EXPECT_EQ(0, rig.restored(first));

    // A device back in the manager lets both graphs take tasks again, once.
    ASSERT_TRUE(plugThreadsDone(rig.manager));
    ASSERT_TRUE(rig.manager->enqueuePluginDevice(674, holder));
    EXPECT_TRUE(eventually([&] { return rig.restored(first) == 1 && rig.restored(second) == 1; }));
    ASSERT_TRUE(plugThreadsDone(rig.manager));
    ASSERT_TRUE(rig.manager->enqueuePluginDevice(674, other));
    ASSERT_TRUE(eventually([&] { return rowsNamed(*rig.manager, other) == 1; }));
    ASSERT_TRUE(plugThreadsDone(rig.manager));
    EXPECT_EQ(1, rig.restored(first));
}

// An idle graph is switched out at the next device change, so no device
// holds it, yet it stays loaded: its tasks fail when the last device leaves,
// once, and wait again when one comes back. Also when the graph was loaded
// in a second scheduler of the manager too and unloaded there again (one
// device tag of the bypass scheduler): squeeze2 still holds it.
TEST(DeviceManagerPlugTest, AGraphNoDeviceHoldsFailsWhenTheLastDeviceLeaves) {
    struct Case {
        int subclass;
        std::string members;
        // Opened first, so that the quota takes them; empty: squeeze2 only.
        std::vector<std::string> bypassDevices;
    };
    const std::vector<Case> cases = {
        {676, "", {}},
        {677, R"("bypass_device_number": 1)", {"FakeB"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subclass);
        useServiceConfig(fakeDeviceConfig(c.subclass, c.members));
        DeviceManagerRig rig;
        std::vector<std::string> opened = c.bypassDevices;
        opened.push_back("Fake0");
        rig.open(c.subclass, opened);
        GraphPtr graph = makeTestGraph(1);
        rig.manager->enqueueLoadGraph(graph, {{"RuntimePriority", "0"}});
        ASSERT_EQ(0, rig.waitLoad(graph));
        if (!c.bypassDevices.empty()) {
            rig.manager->enqueueLoadGraph(graph, {{"DeviceTag", "b"}, {"RuntimePriority", "0"}});
            ASSERT_TRUE(eventually([&] { return rig.loads(graph).size() == 2; }));
            ASSERT_EQ(0, rig.loads(graph).back());
            rig.manager->enqueueUnloadGraph(graph, {{"DeviceTag", "b"}});
            ASSERT_TRUE(eventually([&] { return rig.unloads(graph) == 1; }));
        }
        ASSERT_TRUE(eventually([&] { return graph->isPending(); }));
        ASSERT_TRUE(rig.manager->enqueuePluginDevice(c.subclass, "Fake1"));
        const size_t devices = opened.size() + 1;
        const auto noGraphOnAnyDevice = [&] {
            const std::vector<DeviceRow> rows = statusRows(*rig.manager);
            return rows.size() == devices &&
                   std::all_of(rows.begin(), rows.end(), [](const DeviceRow& row) { return row.graphs.empty(); });
        };
        ASSERT_TRUE(eventually(noGraphOnAnyDevice));
        ASSERT_TRUE(plugThreadsDone(rig.manager));

        opened.push_back("Fake1");
        for (auto device = opened.rbegin(); device != opened.rend(); ++device) {
            ASSERT_TRUE(rig.manager->enqueuePlugoutDevice(c.subclass, *device));
            ASSERT_TRUE(eventually([&] { return rowsNamed(*rig.manager, *device) == 0; }));
            ASSERT_TRUE(plugThreadsDone(rig.manager));
        }
        const std::vector<int> noDevice{vexa::VEXA_ERROR_NO_DEVICE_FOR_GRAPH};
        EXPECT_TRUE(eventually([&] { return rig.failed(graph) == noDevice; })) << rig.failed(graph).size();
        ASSERT_TRUE(rig.manager->enqueuePluginDevice(c.subclass, "Fake0"));
        EXPECT_TRUE(eventually([&] { return rig.restored(graph) == 1; }));
        ASSERT_TRUE(plugThreadsDone(rig.manager));
        EXPECT_EQ(noDevice, rig.failed(graph));
    }
}

// A graph's name is the client's text: telling that it can be served again
// must not write it raw into the log.
TEST(DeviceManagerPlugTest, AGraphServedAgainIsLoggedWithItsNameEscaped) {
    useServiceConfig(fakeDeviceConfig(675));
    DeviceManagerRig rig;
    rig.open(675, deviceNames(1));
    GraphPtr graph = makeTestGraph(1, "net\nError: forged");
    rig.manager->enqueueLoadGraph(graph, {{"RuntimePriority", "0"}});
    ASSERT_EQ(0, rig.waitLoad(graph));
    const std::string device = statusRows(*rig.manager).at(0).name;
    ASSERT_TRUE(rig.manager->enqueuePlugoutDevice(675, device));
    ASSERT_TRUE(eventually([&] { return !rig.failed(graph).empty(); }));
    ASSERT_TRUE(plugThreadsDone(rig.manager));

    const std::string log = captureLog([&] {
        ASSERT_TRUE(rig.manager->enqueuePluginDevice(675, device));
        EXPECT_TRUE(eventually([&] { return rig.restored(graph) == 1; }));
        ASSERT_TRUE(plugThreadsDone(rig.manager));
    });
    EXPECT_TRUE(vexa_test::contains(log, "graph(net\\nError: forged) can be served again")) << log;
    EXPECT_FALSE(vexa_test::contains(log, "\nError: forged")) << log;
}

// Without any scheduler nobody else reports a removed work thread empty:
// the manager finishes the removal itself, so the device can come back.
TEST(DeviceManagerPlugTest, AWorkThreadWithoutSchedulerIsStillRemovedAndReplaced) {
    useServiceConfig(fakeDeviceConfig(673));
    DeviceManagerRig rig;
    rig.noSchedulers = true;
    const std::string log = captureLog([&] { rig.open(673, deviceNames(2)); });
    EXPECT_TRUE(vexa_test::contains(log, "Error: failed to create SqueezeScheduler")) << log;
    const int oldId = statusRows(*rig.manager).at(0).id;

    GraphPtr graph = makeTestGraph(1);
    rig.manager->enqueueLoadGraph(graph, {});
    EXPECT_EQ(vexa::VEXA_ERROR_NO_DEVICE_FOR_GRAPH, rig.waitLoad(graph));
    rig.manager->enqueueUnloadGraph(graph, {});
    EXPECT_EQ(1, rig.unloads(graph));

    // Each event has its own thread: the plug-in must not overtake the
    // plug-out, or the plug-out takes the new work thread away.
    ASSERT_TRUE(rig.manager->enqueuePlugoutDevice(673, "Fake0"));
    ASSERT_TRUE(plugThreadsDone(rig.manager));
    ASSERT_TRUE(rig.manager->enqueuePluginDevice(673, "Fake0"));
    ASSERT_TRUE(plugThreadsDone(rig.manager));
    ASSERT_TRUE(eventually([&] { return rowsNamed(*rig.manager, "Fake0") == 1; }));
    EXPECT_FALSE(rig.manager->hasDevice(static_cast<unsigned>(oldId)));
    EXPECT_EQ(2u, statusRows(*rig.manager).size());
}

class DeviceManagerRealDeviceTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, rdStandinReload()); }
    void TearDown() override { rdStandinClearFailures(); }

    static std::string realConfig(int subclass, int thermalMs) {
        return R"({"fake_device_settings": {"enable_fake_device": false},
                   "service_settings": {"update_thermal_interval": )" +
               std::to_string(thermalMs) + R"(},
                   "scheduler_config": [{"subclass": )" +
               std::to_string(subclass) + R"(, "device_schedule_interval": 50}]})";
    }
};

TEST_F(DeviceManagerRealDeviceTest, ADeviceThatNeverOpensIsTriedTwiceASecondApart) {
    useServiceConfig(realConfig(681, 0));
    DeviceManagerRig rig;
    const auto start = std::chrono::steady_clock::now();
    const std::string log = captureLog([&] { rig.open(681, {"Nope"}); });
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
    const std::vector<std::string> lines = {"times 0: try to create worker on device(Nope)",
                                            "[FAILED] times 0: create worker on device(Nope)",
                                            "times 1: try to create worker on device(Nope)",
                                            "[FAILED] times 1: create worker on device(Nope)",
                                            "Don't find device Nope, please restart service!!! ",
                                            "DEVICE FOUND : 1",
                                            "DEVICE OPENED : 0"};
    size_t from = 0;
    for (const std::string& line : lines) {
        const size_t at = log.find(line, from);
        ASSERT_NE(std::string::npos, at) << line << "\n" << log;
        from = at + line.size();
    }
    EXPECT_FALSE(vexa_test::contains(log, "Try to reset it again")) << log;
    EXPECT_TRUE(statusRows(*rig.manager).empty());
}

TEST_F(DeviceManagerRealDeviceTest, AKnownDeviceThatNoLongerOpensIsResetByItsId) {
    useServiceConfig(realConfig(682, 0));
    DeviceManagerRig rig;
    rig.open(682, {"Fake1"});
    ASSERT_EQ(1u, statusRows(*rig.manager).size());
    EXPECT_EQ(2, statusRows(*rig.manager)[0].id);

    ASSERT_TRUE(rig.manager->enqueuePlugoutDevice(682, "Fake1"));
    ASSERT_TRUE(plugThreadsDone(rig.manager));
    rdStandinAddFailure("rdDeviceOpenBooted", "Fake1", 0, RD_ERROR);
    const int resetsBefore = rdStandinResetCount("Fake1");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rig.manager->enqueuePluginDevice(682, "Fake1"));
    const bool done = plugThreadsDone(rig.manager);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done);
    EXPECT_TRUE(vexa_test::contains(log, "[FAILED] times 1: create worker on device(Fake1)")) << log;
    EXPECT_TRUE(vexa_test::contains(log, "Try to reset it again. Device Name: Fake1, Device ID: 2 ")) << log;
    EXPECT_EQ(resetsBefore + 1, rdStandinResetCount("Fake1"));
    EXPECT_TRUE(statusRows(*rig.manager).empty());

    // Once it opens again, the next plug-in brings it back.
    rdStandinClearFailures();
    ASSERT_TRUE(rig.manager->enqueuePluginDevice(682, "Fake1"));
    EXPECT_TRUE(eventually([&] { return rowsNamed(*rig.manager, "Fake1") == 1; }));
    ASSERT_TRUE(plugThreadsDone(rig.manager));
}

// A graph the device-access stand-in can allocate.
GraphPtr makeStandInGraph(unsigned long id, const std::string& name) {
    rudo::GraphFileInfo info;
    info.inputSize = 16;
    info.outputSize = 16;
    info.payloadSeed = static_cast<uint32_t>(id);
    std::vector<uint8_t> file = rudo::encodeGraphFile(info);
    auto* bytes = static_cast<unsigned char*>(std::malloc(file.size()));
    std::memcpy(bytes, file.data(), file.size());
    vexa::VexaGraph::Bytes data(bytes, [](unsigned char* p) { std::free(p); });
    return std::make_shared<vexa::VexaGraph>(id, 0, std::move(data), file.size(), name, 1);
}

// Every device of the manager fails at once (here its only one): while the
// reset device is opened again the graph's tasks wait and it is placed
// again, also when it was idle long enough to count as switched out; only a
// device whose reset failed, and so cannot come back, fails them.
TEST_F(DeviceManagerRealDeviceTest, AGraphsTasksWaitForAResetDeviceThatComesBack) {
    struct Case {
        int subclass;
        bool resetFails;
    };
    for (const Case& c : std::vector<Case>{{686, false}, {687, true}}) {
        SCOPED_TRACE(c.resetFails);
        ASSERT_EQ(0, rdStandinReload());
        useServiceConfig(realConfig(c.subclass, 20));
        DeviceManagerRig rig;
        rig.squeezeOnly = true;
        rig.open(c.subclass, {"Fake0"});
        GraphPtr graph = makeStandInGraph(1, "held");
        rig.manager->enqueueLoadGraph(graph, {{"RuntimePriority", "0"}});
        ASSERT_EQ(0, rig.waitLoad(graph));
        // Without tasks its demand fades within a few passes; its device
        // still holds it.
        ASSERT_TRUE(eventually([&] { return graph->isPending(); }));
        if (c.resetFails) {
            rdStandinAddFailure("rdDeviceHWReset", "Fake0", 0, RD_ERROR);
        }
        // Every device is reset under the service; the idle refresh meets it.
        ASSERT_EQ(0, rdDeviceResetAll());
        ASSERT_TRUE(eventually([&] { return rig.manager->getDeviceResetTimes("Fake0") == 1; }));
        if (c.resetFails) {
            const std::vector<int> noDevice{vexa::VEXA_ERROR_NO_DEVICE_FOR_GRAPH};
            EXPECT_TRUE(eventually([&] { return rig.failed(graph) == noDevice; }));
            continue;
        }
        EXPECT_TRUE(eventually([&] {
            const std::vector<DeviceRow> rows = statusRows(*rig.manager);
            return rows.size() == 1 && rows[0].graphs == std::vector<std::string>{"held"};
        }));
        EXPECT_TRUE(rig.failed(graph).empty());
    }
}

// A device whose reset failed while the process was short of descriptors may
// have failed for want of them (a device library opens files), and nothing
// would plug it in again: it is opened again once descriptors are free.
TEST_F(DeviceManagerRealDeviceTest, ADeviceWhoseResetFailedWhileDescriptorsWereShortServesAgainOnceTheyAreFree) {
    useServiceConfig(realConfig(689, 20));
    DeviceManagerRig rig;
    rig.open(689, {"Fake0"});
    ASSERT_EQ(1, rowsNamed(*rig.manager, "Fake0"));

    // A few descriptors free, fewer than the reserve: short, but the test
    // itself may still open what it needs. Held ones make the limit large
    // enough for a reserve of its usual size.
    std::vector<int> held;
    for (int i = 0; i < 100; ++i)
        held.push_back(::dup(0));
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    long limit = 0;
    const long free = IPC::ConnectionUDS::freeDescriptors(&limit);
    ASSERT_GT(free, 8);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(limit - free + 4);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));
    rdStandinAddFailure("rdDeviceHWReset", "Fake0", 0, RD_ERROR);
    // Reset under the service; the idle refresh meets it.
    const int reset = rdDeviceResetAll();
    const bool left = eventually([&] { return rig.manager->getDeviceResetTimes("Fake0") == 1; });
    const bool out = eventually([&] { return rowsNamed(*rig.manager, "Fake0") == 0; });
    rdStandinClearFailures();
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    for (int fd : held)
        ::close(fd);
    ASSERT_EQ(0, reset);
    ASSERT_TRUE(left);
    ASSERT_TRUE(out);

    EXPECT_TRUE(eventually([&] { return rowsNamed(*rig.manager, "Fake0") == 1; }));
}

// Each reset of a stand-in device fails it and opens it again. Resets sent
// back to back meet it serving, coming back, and passing from one to the
// other between the manager's lookups: each is answered once, none with
// "not found", and the device is never missing from the manager meanwhile.
TEST_F(DeviceManagerRealDeviceTest, ResetsOfADeviceComingBackAreNeverAnsweredNotFound) {
    useServiceConfig(realConfig(688, 0));
    DeviceManagerRig rig;
    rig.squeezeOnly = true;
    rig.open(688, {"Fake0"});
    ASSERT_EQ(1u, statusRows(*rig.manager).size());
    const auto id = static_cast<unsigned>(statusRows(*rig.manager)[0].id);

    std::atomic<bool> stop{false};
    std::atomic<long> missing{0};
    std::thread looker([&] {
        while (!stop.load()) {
            if (!rig.manager->hasDevice(id)) {
                ++missing;
            }
            std::this_thread::yield();
        }
    });
    constexpr unsigned kReturns = 150;
    size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rig.manager->getDeviceResetTimes("Fake0") < kReturns && std::chrono::steady_clock::now() < deadline) {
        rig.manager->enqueueResetDevice(id, nullptr);
        ++sent;
    }
    stop.store(true);
    looker.join();
    ASSERT_GE(rig.manager->getDeviceResetTimes("Fake0"), kReturns);
    EXPECT_TRUE(eventually([&] { return rig.resets().size() == sent; })) << rig.resets().size() << " of " << sent;
    EXPECT_TRUE(eventually([&] { return rowsNamed(*rig.manager, "Fake0") == 1; }));
    const std::vector<int> answers = rig.resets();
    EXPECT_EQ(sent, answers.size());
    EXPECT_EQ(0, std::count(answers.begin(), answers.end(), vexa::VEXA_ERROR_DEVICE_NOT_FOUND));
    EXPECT_EQ(answers.size(), static_cast<size_t>(std::count(answers.begin(), answers.end(), 0)));
    EXPECT_EQ(0, missing.load());
}

TEST_F(DeviceManagerRealDeviceTest, IdleDevicesRefreshTheirTemperatureOnlyWithAThermalInterval) {
    struct Case {
        int subclass;
        int thermalMs;
        bool refreshed;
    };
    for (const Case& c : std::vector<Case>{{683, 20, true}, {684, 0, false}, {685, -5, false}}) {
        ASSERT_EQ(0, rdStandinReload());
        useServiceConfig(realConfig(c.subclass, c.thermalMs));
        DeviceManagerRig rig;
        rig.open(c.subclass, {"Fake0"});
        ASSERT_EQ(0, rdStandinSetThermal("Fake0", 61.5f, 1));
        auto hot = [&] { return statusRows(*rig.manager).at(0).temperature == 61.5f; };
        if (c.refreshed) {
            EXPECT_TRUE(eventually(hot)) << c.thermalMs;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_FALSE(hot()) << c.thermalMs;
        }
    }
}

// A long thermal interval must not hold up destruction.
TEST(DeviceManagerLifeTest, DestructionDoesNotWaitForTheThermalInterval) {
    useServiceConfig(fakeDeviceConfig(691, "", 60000));
    DeviceManagerRig rig;
    rig.open(691, deviceNames(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the refresh wait for its interval
    const auto start = std::chrono::steady_clock::now();
    rig.manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Destroys the manager on another thread; false when that takes too long.
bool destroyWithin(std::shared_ptr<DeviceManager>& manager, std::chrono::seconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([owned = std::move(manager), done]() mutable {
        owned.reset();
        done->set_value();
    }).detach();
    return finished.wait_for(limit) == std::future_status::ready;
}

TEST(DeviceManagerLifeTest, DestructionWithGraphsLoadedAndTasksFlowingEnds) {
    useServiceConfig(fakeDeviceConfig(692, R"("max_graph_per_device": 2)"));
    std::atomic<unsigned long> nextTask{1};  // outlives the rig's hooks
    DeviceManagerRig rig;
    // Every request for work gets one task, as from the task manager: a
    // worker asks again as it starts each task, so more per request would
    // grow its queue without end and keep a graph's unload waiting for room.
    rig.tm.onScheduleWorker = [&nextTask](WorkThreadRef ref, GraphPtr graph) {
        if (auto worker = ref.lock()) {
            worker->enqueueLoadTensor(vexa_test::makeTestTask(nextTask++, graph));
        }
    };
    rig.open(692, deviceNames(3));
    std::vector<GraphPtr> graphs = {makeTestGraph(1), makeTestGraph(2)};
    for (const GraphPtr& graph : graphs) {
        rig.manager->enqueueLoadGraph(graph, {{"RuntimePriority", "0"}});
    }
    for (const GraphPtr& graph : graphs) {
        ASSERT_EQ(0, rig.waitLoad(graph));
    }
    ASSERT_TRUE(rig.tm.waitFor(vexa_test::TmCall::SendTaskDone, 10));
    ASSERT_TRUE(destroyWithin(rig.manager, std::chrono::seconds(60)));
    EXPECT_TRUE(rig.tm.drainHooks());
}

}  // namespace
