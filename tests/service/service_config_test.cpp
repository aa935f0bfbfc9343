/*
 * Checks the service configuration parser: the defaults it gives with nothing loaded, the shipped
 * file, that every key reaches its accessor, the value types that switches and flags accept, how
 * an installation file and a user file layer, hexadecimal parsing, and how a USB id that is not a
 * number is handled. Tables of key, accessor pointer and fallback drive the checks, so the
 * defaults test and the round-trip test share one list. Each fixture test builds a parser on a
 * fresh install directory and appends files to it, the installation file first (second argument
 * true) and then the user file (false). warnUnknownKeys prints its warnings to stdout, which the
 * tests capture and search.
 */
#include "service/src/ServiceConfigParser.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

#include "tests/common/TempDir.h"

namespace {

using vexa::ServiceConfigParser;

// One integer setting: its dotted key path, the const accessor that reads it, and the value that
// accessor must return when no loaded file sets the key.
struct IntCase {
    const char* key;
    int (ServiceConfigParser::*get)() const;
    int fallback;
};

// The fallbacks must match the parser's own. EveryKeyReachesItsAccessor sets entry n to fallback +
// 1000 + n, which makes every value differ from its default and from every other entry, so an
// accessor wired to the wrong key fails.
const IntCase kIntCases[] = {
    {"service_settings.kindler_boot_timeout_sec", &ServiceConfigParser::getKindlerBootTimeoutSec, 10},
    {"service_settings.wait_seconds_before_exit", &ServiceConfigParser::getWaitSecondsBeforeExit, -1},
    {"service_settings.max_cached_graph_number", &ServiceConfigParser::getMaxCachedGraphNumber, 4},
    {"service_settings.max_inference_number", &ServiceConfigParser::getMaxInferenceNumber, 4},
    {"service_settings.max_graph_number", &ServiceConfigParser::getMaxGraphNumber, 0},
    {"service_settings.server_max_task_number", &ServiceConfigParser::getServerMaxTaskNumber, 300},
    {"service_settings.client_max_task_number", &ServiceConfigParser::getClientMaxTaskNumber, 0},
    {"service_settings.max_pending_graph_data_mb", &ServiceConfigParser::getMaxPendingGraphDataMb, 1024},
    {"service_settings.rudo_log_level", &ServiceConfigParser::getRudoLogLevel, 4},
    {"service_settings.update_thermal_interval", &ServiceConfigParser::getUpdateThermalInterval, 2000},
    {"service_settings.update_timetaken_interval", &ServiceConfigParser::getUpdateInferTimeInterval, 1000},
    {"service_settings.common_timeout", &ServiceConfigParser::getCommonTimeout, 1},
    {"service_settings.alloc_graph_timeout", &ServiceConfigParser::getAllocGraphTimeout, 12},
    {"fake_device_settings.fake_device_number", &ServiceConfigParser::getFakeDeviceNum, 3},
    {"fake_device_settings.alloc_graph_latency", &ServiceConfigParser::getAllocGraphLatency, 5},
    {"fake_device_settings.load_tensor_latency", &ServiceConfigParser::getLoadTensorLatency, 5},
    {"fake_device_settings.get_result_latency", &ServiceConfigParser::getGetResultLatency, 10},
    {"fake_device_settings.queue_capacity", &ServiceConfigParser::getFakeDeviceQueueCapacity, 10},
    {"fake_device_settings.wait_timeout", &ServiceConfigParser::getFakeDeviceWaitTimeout, 5000},
    {"debug_settings.info_printer.print_interval", &ServiceConfigParser::getInfoPrintInterval, 5000},
    {"debug_settings.info_printer.fps_buffer", &ServiceConfigParser::getFpsBufferTimeLength, 10000},
    {"debug_settings.info_printer.utilize_buffer", &ServiceConfigParser::getUtilizationBufferTimeLength, 5000},
};

struct BoolCase {
    const char* key;
    bool (ServiceConfigParser::*get)() const;
    bool fallback;
};

// The round-trip test writes each flag as the text "true" or "false", the opposite of its
// fallback, and expects the accessor to flip.
const BoolCase kFlagCases[] = {
    {"service_settings.restart_terminated_kindler", &ServiceConfigParser::isRestartTerminatedKindlerEnabled, true},
    {"service_settings.enable_async_dma", &ServiceConfigParser::isAsyncDmaEnabled, true},
    {"fake_device_settings.enable_fake_device", &ServiceConfigParser::isFakeDeviceEnabled, false},
    {"debug_settings.debug_service", &ServiceConfigParser::isDebugServiceEnabled, true},
    {"debug_settings.enable_tracer", &ServiceConfigParser::isTracerEnabled, false},
};

// Every switch defaults to off.
const BoolCase kSwitchCases[] = {
    {"debug_settings.info_printer.client_fps", &ServiceConfigParser::isPrintClientFpsEnabled, false},
    {"debug_settings.info_printer.device_fps", &ServiceConfigParser::isPrintDeviceFpsEnabled, false},
    {"debug_settings.info_printer.service_fps", &ServiceConfigParser::isPrintServiceFpsEnabled, false},
    {"debug_settings.info_printer.graph_fps", &ServiceConfigParser::isPrintGraphFpsEnabled, false},
    {"debug_settings.info_printer.device_utilization", &ServiceConfigParser::isPrintDeviceUtilizationEnabled, false},
    {"debug_settings.info_printer.memory_usage", &ServiceConfigParser::isPrintMemoryUsageEnabled, false},
    {"debug_settings.debug_process.message_dispatcher", &ServiceConfigParser::isMessageDispatcherDebugProcessEnabled,
     false},
    {"debug_settings.debug_process.client_manager", &ServiceConfigParser::isClientManagerDebugProcessEnabled, false},
    {"debug_settings.debug_process.task_manager", &ServiceConfigParser::isTaskManagerDebugProcessEnabled, false},
    {"debug_settings.debug_process.task_scheduler", &ServiceConfigParser::isTaskSchedulerDebugProcessEnabled, false},
    {"debug_settings.debug_process.device_manager", &ServiceConfigParser::isDeviceManagerDebugProcessEnabled, false},
    {"debug_settings.debug_process.device_scheduler", &ServiceConfigParser::isDeviceSchedulerDebugProcessEnabled,
     false},
    {"debug_settings.debug_process.device", &ServiceConfigParser::isDeviceDebugProcessEnabled, false},
    {"debug_settings.debug_process.device_work_thread", &ServiceConfigParser::isDeviceWorkThreadDebugProcessEnabled,
     false},
    {"debug_settings.debug_process.graph_manager", &ServiceConfigParser::isGraphManagerDebugProcessEnabled, false},
    {"debug_settings.debug_process.result_dispatcher", &ServiceConfigParser::isResultDispatcherDebugProcessEnabled,
     false},
    {"debug_settings.debug_process.change_operation", &ServiceConfigParser::isStatusChangeOperationDebugProcessEnabled,
     false},
    {"debug_settings.debug_process.graph_mapper", &ServiceConfigParser::isGraphMapperDebugProcessEnabled, false},
    {"debug_settings.debug_process.info_printer", &ServiceConfigParser::isInfoPrinterDebugProcessEnabled, false},
};

// The fallback is a C string so the table can stay a constant array; EXPECT_EQ compares it against
// the returned std::string.
struct TextCase {
    const char* key;
    std::string (ServiceConfigParser::*get)() const;
    const char* fallback;
};

const TextCase kTextCases[] = {
    {"service_settings.task_scheduler", &ServiceConfigParser::getTaskScheduler, "polling"},
    {"debug_settings.graph_identity", &ServiceConfigParser::getGraphIdentity, "hash"},
    {"debug_settings.tensor_container", &ServiceConfigParser::getTensorContainer, "default"},
    {"debug_settings.info_printer.client_snapshot_mode", &ServiceConfigParser::getClientSnapshotMode, "none"},
    {"debug_settings.info_printer.device_snapshot_mode", &ServiceConfigParser::getDeviceSnapshotMode, "none"},
    {"debug_settings.info_printer.device_snapshot_style", &ServiceConfigParser::getDeviceSnapshotStyle, "table"},
    {"debug_settings.info_printer.graph_snapshot_mode", &ServiceConfigParser::getGraphSnapshotMode, "none"},
    {"debug_settings.info_printer.task_snapshot_mode", &ServiceConfigParser::getTaskSnapshotMode, "none"},
};

// A setting looked up per subclass: the key lives inside an element of the scheduler_config list
// whose "subclass" field equals the accessor's argument, and the fallback applies when no element
// has that subclass.
struct SubclassCase {
    const char* key;
    int (ServiceConfigParser::*get)(int) const;
    int fallback;
};

const SubclassCase kSubclassCases[] = {
    {"device_schedule_interval", &ServiceConfigParser::getDeviceScheduleInterval, 5000},
    {"max_graph_per_device", &ServiceConfigParser::getMaxGraphNumPerDevice, 1},
    {"max_cycle_switch_out", &ServiceConfigParser::getMaxPendingCycle, 3},
    {"max_task_number_switch_out", &ServiceConfigParser::getMaxPendingTaskNum, 20},
    {"vm_device_reserved", &ServiceConfigParser::getVmDeviceReserved, 0},
    {"stream_device_number", &ServiceConfigParser::getStreamDeviceNumber, 0},
    {"bypass_device_number", &ServiceConfigParser::getByPassDeviceNumber, 0},
    {"sgad_device_number", &ServiceConfigParser::getSGADDeviceNumber, 0},
};

class ServiceConfigTest : public testing::Test {
protected:
    // mkdir returns -1 if the directory already exists, so these asserts also require each test to
    // start from an empty temporary root.
    void SetUp() override {
        ASSERT_EQ(0, mkdir(installDir_.c_str(), 0755));
        ASSERT_EQ(0, mkdir((installDir_ + "/config").c_str(), 0755));
    }

    // The temporary ofstream is destroyed at the end of the full expression, which flushes and
    // closes the file before the parser opens it. The path is returned so the call can be passed
    // straight to appendConfigFile.
    std::string writeFile(const std::string& path, const std::string& text) {
        std::ofstream(path) << text;
        return path;
    }
    std::string writeTree(const std::string& path, const boost::property_tree::ptree& tree) {
        boost::property_tree::write_json(path, tree);
        return path;
    }
    // The installation's file sits under install/config, while the user's file is a hidden file in
    // the temporary root.
    std::string installFile() const { return installDir_ + "/config/vexa_service.config"; }
    std::string userFile() const { return root_ + "/.vexa_service.config"; }

    // tmp_ is declared before root_ and installDir_, so it is constructed first and its path is
    // ready for their initializers; reordering these members would read an unconstructed object.
    vexa_test::TempDir tmp_;
    const std::string root_ = tmp_.path();
    const std::string installDir_ = root_ + "/install";
};

TEST_F(ServiceConfigTest, NothingLoadedGivesEveryDefault) {
    ServiceConfigParser config(installDir_);
    for (const auto& c : kIntCases)
        EXPECT_EQ(c.fallback, (config.*c.get)()) << c.key;
    for (const auto& c : kFlagCases)
        EXPECT_EQ(c.fallback, (config.*c.get)()) << c.key;
    for (const auto& c : kSwitchCases)
        EXPECT_EQ(c.fallback, (config.*c.get)()) << c.key;
    for (const auto& c : kTextCases)
        EXPECT_EQ(c.fallback, (config.*c.get)()) << c.key;
    // No scheduler_config element exists, so subclass 0 falls back to each default.
    for (const auto& c : kSubclassCases)
        EXPECT_EQ(c.fallback, (config.*c.get)(0)) << c.key;
    EXPECT_DOUBLE_EQ(1.0, config.getFakeDeviceLatencyStddev());
    EXPECT_FALSE(config.isUseSGADByDefaultEnabled(0));
    EXPECT_EQ("users", config.getValidUserGroup());
    EXPECT_EQ(0xffff, config.getDeviceVid());
    EXPECT_EQ(0xffff, config.getDevicePid());
    EXPECT_NE(0, config.getDeviceVid());
    EXPECT_NE(0, config.getDevicePid());  // a 0 id would switch discovery to simulated devices
    // The map starts with a stale entry: the call still returns true with no tag map configured,
    // and the map comes back empty.
    std::map<std::string, unsigned long> tags{{"stale", 1}};
    EXPECT_TRUE(config.getGraphTagMap(0, tags));
    EXPECT_TRUE(tags.empty());
}

// The file as installed: every per-subclass key present with its default,
// so a start logs no missing-key warning, and USB ids that no device carries.
TEST_F(ServiceConfigTest, ShippedFileHoldsTheDefaultsAndIdsOfNoDevice) {
    // VEXA_SOURCE_DIR must be defined by the build so that the test reads the config file from the
    // source tree.
    std::ifstream shipped(VEXA_SOURCE_DIR "/config/vexa_service.config");
    std::string text((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
    ServiceConfigParser config(installDir_);
    ASSERT_TRUE(config.appendConfigFile(writeFile(installFile(), text), true));
    // Capture starts before the per-subclass lookups because a key missing there is reported on
    // stdout with "Cannot find key".
    testing::internal::CaptureStdout();
    for (const auto& c : kSubclassCases)
        EXPECT_EQ(c.fallback, (config.*c.get)(0)) << c.key;
    EXPECT_FALSE(config.isUseSGADByDefaultEnabled(0));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, log.find("Cannot find key")) << log;
    testing::internal::CaptureStdout();
    config.warnUnknownKeys(ServiceConfigParser::knownKeys());
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, log.find("Warning")) << log;
    // Vendor id 0xffff is never assigned; the ids of development boards are.
    EXPECT_EQ(0xffff, config.getDeviceVid());
    EXPECT_EQ(0xffff, config.getDevicePid());
}

// Every key set to a value other than its default must reach its accessor:
// this catches a misspelled key or a wrong default in one table.
TEST_F(ServiceConfigTest, EveryKeyReachesItsAccessor) {
    boost::property_tree::ptree tree;
    int n = 0;
    for (const auto& c : kIntCases)
        tree.put(c.key, c.fallback + 1000 + n++);
    for (const auto& c : kFlagCases)
        tree.put(c.key, c.fallback ? "false" : "true");
    for (const auto& c : kSwitchCases)
        tree.put(c.key, "on");
    for (const auto& c : kTextCases)
        tree.put(c.key, std::string("x_") + c.key);
    tree.put("fake_device_settings.latency_distribution_stddev", "2.5");
    tree.put("device_settings.device_vid", "0x1234");
    // Written without a 0x prefix; it must still be read as hexadecimal, giving 0xabcd.
    tree.put("device_settings.device_pid", "abcd");
    boost::property_tree::ptree element;
    element.put("subclass", 2);
    n = 0;
    for (const auto& c : kSubclassCases)
        element.put(c.key, c.fallback + 500 + n++);
    element.put("use_sgad_by_default", "true");
    element.put("graph_tag_map.detect", 2);
    element.put("graph_tag_map.classify", 1);
    boost::property_tree::ptree list;
    // A child with an empty key makes the subtree a list, which write_json emits as a JSON array
    // of one object.
    list.push_back(std::make_pair("", element));
    tree.add_child("scheduler_config", list);

    ServiceConfigParser config(installDir_);
    ASSERT_TRUE(config.appendConfigFile(writeTree(installFile(), tree), true));

    n = 0;
    for (const auto& c : kIntCases)
        EXPECT_EQ(c.fallback + 1000 + n++, (config.*c.get)()) << c.key;
    for (const auto& c : kFlagCases)
        EXPECT_EQ(!c.fallback, (config.*c.get)()) << c.key;
    for (const auto& c : kSwitchCases)
        EXPECT_TRUE((config.*c.get)()) << c.key;
    for (const auto& c : kTextCases)
        EXPECT_EQ(std::string("x_") + c.key, (config.*c.get)()) << c.key;
    n = 0;
    for (const auto& c : kSubclassCases) {
        EXPECT_EQ(c.fallback + 500 + n++, (config.*c.get)(2)) << c.key;
        // Only a subclass 2 element exists, so subclass 0 must not pick up its values.
        EXPECT_EQ(c.fallback, (config.*c.get)(0)) << "subclass 0 keeps the default of " << c.key;
    }
    EXPECT_DOUBLE_EQ(2.5, config.getFakeDeviceLatencyStddev());
    EXPECT_EQ(0x1234, config.getDeviceVid());
    EXPECT_EQ(0xabcd, config.getDevicePid());
    EXPECT_TRUE(config.isUseSGADByDefaultEnabled(2));
    EXPECT_FALSE(config.isUseSGADByDefaultEnabled(0));
    std::map<std::string, unsigned long> tags;
    EXPECT_TRUE(config.getGraphTagMap(2, tags));
    EXPECT_EQ((std::map<std::string, unsigned long>{{"classify", 1}, {"detect", 2}}), tags);
    // Every key read is known to the check of loaded files.
    testing::internal::CaptureStdout();
    // Everything the tree set, nested keys included, must be in knownKeys, or a "Warning" line
    // appears.
    config.warnUnknownKeys(ServiceConfigParser::knownKeys());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, log.find("Warning")) << log;
}

TEST_F(ServiceConfigTest, SwitchesNeedExactlyOnAndFlagsNeedBooleans) {
    writeFile(installFile(), R"({
    "debug_settings": {
      "debug_service": false,
      "debug_process": { "task_manager": true, "graph_manager": "ON", "device": "on" },
      "info_printer": { "client_fps": "yes" }
    }
  })");
    ServiceConfigParser config(installDir_);
    ASSERT_TRUE(config.appendConfigFile(installFile(), true));
    EXPECT_FALSE(config.isDebugServiceEnabled());
    // A JSON true is not the text "on", so this switch stays off.
    EXPECT_FALSE(config.isTaskManagerDebugProcessEnabled());
    // Matching is case sensitive: "ON" leaves the switch off, while "on" on the next key turns it
    // on, and "yes" does not.
    EXPECT_FALSE(config.isGraphManagerDebugProcessEnabled());
    EXPECT_TRUE(config.isDeviceDebugProcessEnabled());
    EXPECT_FALSE(config.isPrintClientFpsEnabled());
}

// The user's file sets max_graph_number to 9, which applies, and user_group to wheel, which is
// ignored. The group stays at the default "users" when only the user's file is loaded.
TEST_F(ServiceConfigTest, UserGroupComesOnlyFromTheInstallationFile) {
    writeFile(userFile(), R"({ "security_settings": { "user_group": "wheel" },
                            "service_settings": { "max_graph_number": 9 } })");
    {
        ServiceConfigParser config(installDir_);
        ASSERT_TRUE(config.appendConfigFile(userFile(), false));
        EXPECT_EQ(9, config.getMaxGraphNumber());
        EXPECT_EQ("users", config.getValidUserGroup());
    }
    // Even with the installation file loaded first, a later user file cannot replace the group.
    writeFile(installFile(), R"({ "security_settings": { "user_group": "staff" } })");
    ServiceConfigParser config(installDir_);
    ASSERT_TRUE(config.appendConfigFile(installFile(), true));
    ASSERT_TRUE(config.appendConfigFile(userFile(), false));
    EXPECT_EQ("staff", config.getValidUserGroup());
}

// The user's 7 overrides the installation's 3. The user's "soon" is not an integer, so the
// installation's 0 applies rather than the default of -1.
TEST_F(ServiceConfigTest, LaterLayersOverrideEarlierOnes) {
    writeFile(installFile(), R"({ "service_settings": { "kindler_boot_timeout_sec": 3,
                                                      "wait_seconds_before_exit": 0 } })");
    writeFile(userFile(), R"({ "service_settings": { "kindler_boot_timeout_sec": 7,
                                                   "wait_seconds_before_exit": "soon" } })");
    ServiceConfigParser config(installDir_);
    ASSERT_TRUE(config.appendConfigFile(installFile(), true));
    ASSERT_TRUE(config.appendConfigFile(userFile(), false));
    EXPECT_EQ(7, config.getKindlerBootTimeoutSec());
    EXPECT_EQ(0, config.getWaitSecondsBeforeExit()) << "a bad later value falls back to the earlier file";
}

// parseHexadecimal accepts an optional 0x or 0X prefix and surrounding whitespace. It rejects
// empty or blank text, a bare prefix, a sign, inner spaces, trailing junk, and anything above
// 0x7fffffff. For example, 0x80000000 does not fit in an int, so it is rejected.
TEST(ServiceConfigHexTest, ParsesHexadecimalText) {
    struct Case {
        const char* text;
        bool converts;
        int value;  // when it converts
    };
    const Case cases[] = {
        {"0x1", true, 1},          {"1f", true, 31},         {"0X1F", true, 31},  {"  0xff", true, 255},
        {"0xff\t", true, 255},     {"0", true, 0},           {"0x0", true, 0},    {"0x7fffffff", true, 0x7fffffff},
        {"zz", false, 0},          {"", false, 0},           {"  ", false, 0},    {"0x", false, 0},
        {"-1", false, 0},          {"12zz", false, 0},       {"0x 12", false, 0}, {"1 2", false, 0},
        {"0x100000000", false, 0}, {"0x80000000", false, 0},
    };
    for (const Case& c : cases) {
        // The sentinel -7 shows that a failed conversion leaves the output untouched.
        int value = -7;
        EXPECT_EQ(c.converts, vexa::ConfigParser::parseHexadecimal(c.text, &value)) << "'" << c.text << "'";
        EXPECT_EQ(c.converts ? c.value : -7, value) << "'" << c.text << "'";
    }
}

// A USB id that is not a number is not read as 0, which would select the
// simulated devices: the check of loaded files names the key, the value and
// the file, and the value is skipped like any other of the wrong type (the
// layer below, else the default, applies).
TEST_F(ServiceConfigTest, AnIdThatIsNoNumberIsNamedAndSkipped) {
    struct Case {
        const char* install;  // device_vid in the installation's file; none when null
        const char* user;     // in the user's file
        int vid;
        const char* warning;  // its tail for the user's file; none when null
    };
    // In the "zz" installation case the user's "0" is taken as a real id of 0, and no warning
    // names the user's file. "0x2a" converts to 42. An empty value gets a warning with no "(value
    // ...)" tail.
    const Case cases[] = {
        {nullptr, "zz", 0xffff, " is not a hexadecimal number; it is ignored (value 'zz')"},
        {"0x1234", "zz", 0x1234, " is not a hexadecimal number; it is ignored (value 'zz')"},
        {nullptr, "12zz", 0xffff, " is not a hexadecimal number; it is ignored (value '12zz')"},
        {nullptr, "-1", 0xffff, " is not a hexadecimal number; it is ignored (value '-1')"},
        {nullptr, "", 0xffff, " is not a hexadecimal number; it is ignored"},
        {"zz", "0", 0, nullptr},
        {nullptr, "0x2a", 0x2a, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("user '") + c.user + "'");
        // Each case builds a fresh parser. An installation file written by an earlier case stays
        // on disk, but it is appended only when this case sets one, so it has no effect here.
        ServiceConfigParser config(installDir_);
        if (c.install != nullptr) {
            // The id is written as a JSON string, so the parser's hexadecimal conversion sees
            // exactly the case's text.
            writeFile(installFile(), std::string(R"({ "device_settings": { "device_vid": ")") + c.install + "\" } }");
            ASSERT_TRUE(config.appendConfigFile(installFile(), true));
        }
        writeFile(userFile(), std::string(R"({ "device_settings": { "device_vid": ")") + c.user + "\" } }");
        ASSERT_TRUE(config.appendConfigFile(userFile(), false));
        EXPECT_EQ(c.vid, config.getDeviceVid());
        // Only device_vid is set, so the product id keeps its default.
        EXPECT_EQ(0xffff, config.getDevicePid());
        testing::internal::CaptureStdout();
        config.warnUnknownKeys(ServiceConfigParser::knownKeys());
        const std::string log = testing::internal::GetCapturedStdout();
        // The warning must name both the key and the user's file; the case's tail, when present,
        // must follow this prefix directly.
        const std::string named = "Warning: key 'device_settings.device_vid' in config file '" + userFile() + "'";
        if (c.warning == nullptr) {
            EXPECT_EQ(std::string::npos, log.find(named)) << log;
        } else {
            EXPECT_NE(std::string::npos, log.find(named + c.warning)) << log;
        }
    }
}

}  // namespace
