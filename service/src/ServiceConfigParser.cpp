#include "service/src/ServiceConfigParser.h"

#include <cctype>

namespace vexa {

namespace {
const char* const kSchedulerConfig = "scheduler_config";
const char* const kOff = "off";
}  // namespace

const char* const ServiceConfigParser::kDefaultDeviceVid = "0xffff";
const char* const ServiceConfigParser::kDefaultDevicePid = "0xffff";

ServiceConfigParser::ServiceConfigParser() = default;
ServiceConfigParser::ServiceConfigParser(const std::string& installDir) : ConfigParser(installDir) {}
ServiceConfigParser::~ServiceConfigParser() = default;

const std::vector<ConfigKey>& ServiceConfigParser::knownKeys() {
    static const std::vector<ConfigKey> keys = {
        {"service_settings.kindler_boot_timeout_sec", ConfigType::Integer},
        {"service_settings.wait_seconds_before_exit", ConfigType::Integer},
        {"service_settings.restart_terminated_kindler", ConfigType::Flag},
        {"service_settings.max_cached_graph_number", ConfigType::Integer},
        {"service_settings.max_inference_number", ConfigType::Integer},
        {"service_settings.max_graph_number", ConfigType::Integer},
        {"service_settings.server_max_task_number", ConfigType::Integer},
        {"service_settings.client_max_task_number", ConfigType::Integer},
        {"service_settings.max_pending_graph_data_mb", ConfigType::Integer},
        {"service_settings.rudo_log_level", ConfigType::Integer},
        {"service_settings.update_thermal_interval", ConfigType::Integer},
        {"service_settings.update_timetaken_interval", ConfigType::Integer},
        {"service_settings.common_timeout", ConfigType::Integer},
        {"service_settings.alloc_graph_timeout", ConfigType::Integer},
        {"service_settings.enable_async_dma", ConfigType::Flag},
        {"service_settings.task_scheduler", ConfigType::Text},
        {"fake_device_settings.enable_fake_device", ConfigType::Flag},
        {"fake_device_settings.fake_device_number", ConfigType::Integer},
        {"fake_device_settings.alloc_graph_latency", ConfigType::Integer},
        {"fake_device_settings.load_tensor_latency", ConfigType::Integer},
        {"fake_device_settings.get_result_latency", ConfigType::Integer},
        {"fake_device_settings.latency_distribution_stddev", ConfigType::Number},
        {"fake_device_settings.queue_capacity", ConfigType::Integer},
        {"fake_device_settings.wait_timeout", ConfigType::Integer},
        {"debug_settings.debug_service", ConfigType::Flag},
        {"debug_settings.enable_tracer", ConfigType::Flag},
        {"debug_settings.graph_identity", ConfigType::Text},
        {"debug_settings.tensor_container", ConfigType::Text},
        {"debug_settings.info_printer.print_interval", ConfigType::Integer},
        {"debug_settings.info_printer.fps_buffer", ConfigType::Integer},
        {"debug_settings.info_printer.utilize_buffer", ConfigType::Integer},
        {"debug_settings.info_printer.client_fps", ConfigType::Text},
        {"debug_settings.info_printer.device_fps", ConfigType::Text},
        {"debug_settings.info_printer.service_fps", ConfigType::Text},
        {"debug_settings.info_printer.graph_fps", ConfigType::Text},
        {"debug_settings.info_printer.device_utilization", ConfigType::Text},
        {"debug_settings.info_printer.memory_usage", ConfigType::Text},
        {"debug_settings.info_printer.client_snapshot_mode", ConfigType::Text},
        {"debug_settings.info_printer.device_snapshot_mode", ConfigType::Text},
        {"debug_settings.info_printer.device_snapshot_style", ConfigType::Text},
        {"debug_settings.info_printer.graph_snapshot_mode", ConfigType::Text},
        {"debug_settings.info_printer.task_snapshot_mode", ConfigType::Text},
        {"debug_settings.debug_process.message_dispatcher", ConfigType::Text},
        {"debug_settings.debug_process.client_manager", ConfigType::Text},
        {"debug_settings.debug_process.task_manager", ConfigType::Text},
        {"debug_settings.debug_process.task_scheduler", ConfigType::Text},
        {"debug_settings.debug_process.device_manager", ConfigType::Text},
        {"debug_settings.debug_process.device_scheduler", ConfigType::Text},
        {"debug_settings.debug_process.device", ConfigType::Text},
        {"debug_settings.debug_process.device_work_thread", ConfigType::Text},
        {"debug_settings.debug_process.graph_manager", ConfigType::Text},
        {"debug_settings.debug_process.result_dispatcher", ConfigType::Text},
        {"debug_settings.debug_process.change_operation", ConfigType::Text},
        {"debug_settings.debug_process.graph_mapper", ConfigType::Text},
        {"debug_settings.debug_process.info_printer", ConfigType::Text},
        {"security_settings.user_group", ConfigType::Text},
        {"device_settings.device_vid", ConfigType::Text},
        {"device_settings.device_pid", ConfigType::Text},
        {"scheduler_config", ConfigType::List},
        {"scheduler_config[].subclass", ConfigType::Integer},
        {"scheduler_config[].device_schedule_interval", ConfigType::Integer},
        {"scheduler_config[].max_graph_per_device", ConfigType::Integer},
        {"scheduler_config[].max_cycle_switch_out", ConfigType::Integer},
        {"scheduler_config[].max_task_number_switch_out", ConfigType::Integer},
        {"scheduler_config[].vm_device_reserved", ConfigType::Integer},
        {"scheduler_config[].stream_device_number", ConfigType::Integer},
        {"scheduler_config[].bypass_device_number", ConfigType::Integer},
        {"scheduler_config[].sgad_device_number", ConfigType::Integer},
        {"scheduler_config[].use_sgad_by_default", ConfigType::Flag},
        {"scheduler_config[].graph_tag_map", ConfigType::Map},
    };
    return keys;
}

// service_settings
int ServiceConfigParser::getKindlerBootTimeoutSec() const {
    return parseIntegerFromConfigList("service_settings.kindler_boot_timeout_sec", 10);
}
int ServiceConfigParser::getWaitSecondsBeforeExit() const {
    return parseIntegerFromConfigList("service_settings.wait_seconds_before_exit", -1);
}
bool ServiceConfigParser::isRestartTerminatedKindlerEnabled() const {
    return parseBooleanFromConfigList("service_settings.restart_terminated_kindler", true);
}
int ServiceConfigParser::getMaxCachedGraphNumber() const {
    return parseIntegerFromConfigList("service_settings.max_cached_graph_number", 4);
}
int ServiceConfigParser::getMaxInferenceNumber() const {
    return parseIntegerFromConfigList("service_settings.max_inference_number", 4);
}
int ServiceConfigParser::getMaxGraphNumber() const {
    return parseIntegerFromConfigList("service_settings.max_graph_number", 0);
}
int ServiceConfigParser::getServerMaxTaskNumber() const {
    return parseIntegerFromConfigList("service_settings.server_max_task_number", 300);
}
int ServiceConfigParser::getClientMaxTaskNumber() const {
    return parseIntegerFromConfigList("service_settings.client_max_task_number", 0);
}
int ServiceConfigParser::getMaxPendingGraphDataMb() const {
    return parseIntegerFromConfigList("service_settings.max_pending_graph_data_mb", 1024);
}
int ServiceConfigParser::getRudoLogLevel() const {
    return parseIntegerFromConfigList("service_settings.rudo_log_level", 4);
}
int ServiceConfigParser::getUpdateThermalInterval() const {
    return parseIntegerFromConfigList("service_settings.update_thermal_interval", 2000);
}
int ServiceConfigParser::getUpdateInferTimeInterval() const {
    return parseIntegerFromConfigList("service_settings.update_timetaken_interval", 1000);
}
int ServiceConfigParser::getCommonTimeout() const {
    return parseIntegerFromConfigList("service_settings.common_timeout", 1);
}
int ServiceConfigParser::getAllocGraphTimeout() const {
    return parseIntegerFromConfigList("service_settings.alloc_graph_timeout", 12);
}
bool ServiceConfigParser::isAsyncDmaEnabled() const {
    return parseBooleanFromConfigList("service_settings.enable_async_dma", true);
}
std::string ServiceConfigParser::getTaskScheduler() const {
    return parseStringFromConfigList("service_settings.task_scheduler", "polling");
}

// fake_device_settings
bool ServiceConfigParser::isFakeDeviceEnabled() const {
    return parseBooleanFromConfigList("fake_device_settings.enable_fake_device", false);
}
int ServiceConfigParser::getFakeDeviceNum() const {
    return parseIntegerFromConfigList("fake_device_settings.fake_device_number", 3);
}
int ServiceConfigParser::getAllocGraphLatency() const {
    return parseIntegerFromConfigList("fake_device_settings.alloc_graph_latency", 5);
}
int ServiceConfigParser::getLoadTensorLatency() const {
    return parseIntegerFromConfigList("fake_device_settings.load_tensor_latency", 5);
}
int ServiceConfigParser::getGetResultLatency() const {
    return parseIntegerFromConfigList("fake_device_settings.get_result_latency", 10);
}
double ServiceConfigParser::getFakeDeviceLatencyStddev() const {
    return parseDoubleFromConfigList("fake_device_settings.latency_distribution_stddev", 1.0);
}
int ServiceConfigParser::getFakeDeviceQueueCapacity() const {
    return parseIntegerFromConfigList("fake_device_settings.queue_capacity", 10);
}
int ServiceConfigParser::getFakeDeviceWaitTimeout() const {
    return parseIntegerFromConfigList("fake_device_settings.wait_timeout", 5000);
}

// debug_settings
bool ServiceConfigParser::isDebugServiceEnabled() const {
    return parseBooleanFromConfigList("debug_settings.debug_service", true);
}
bool ServiceConfigParser::isTracerEnabled() const {
    return parseBooleanFromConfigList("debug_settings.enable_tracer", false);
}
std::string ServiceConfigParser::getGraphIdentity() const {
    return parseStringFromConfigList("debug_settings.graph_identity", "hash");
}
std::string ServiceConfigParser::getTensorContainer() const {
    return parseStringFromConfigList("debug_settings.tensor_container", "default");
}

// debug_settings.info_printer
int ServiceConfigParser::getInfoPrintInterval() const {
    return parseIntegerFromConfigList("debug_settings.info_printer.print_interval", 5000);
}
int ServiceConfigParser::getFpsBufferTimeLength() const {
    return parseIntegerFromConfigList("debug_settings.info_printer.fps_buffer", 10000);
}
int ServiceConfigParser::getUtilizationBufferTimeLength() const {
    return parseIntegerFromConfigList("debug_settings.info_printer.utilize_buffer", 5000);
}
bool ServiceConfigParser::isPrintClientFpsEnabled() const {
    return isSwitchTurnedOn("debug_settings.info_printer.client_fps", kOff);
}
bool ServiceConfigParser::isPrintDeviceFpsEnabled() const {
    return isSwitchTurnedOn("debug_settings.info_printer.device_fps", kOff);
}
bool ServiceConfigParser::isPrintServiceFpsEnabled() const {
    return isSwitchTurnedOn("debug_settings.info_printer.service_fps", kOff);
}
bool ServiceConfigParser::isPrintGraphFpsEnabled() const {
    return isSwitchTurnedOn("debug_settings.info_printer.graph_fps", kOff);
}
bool ServiceConfigParser::isPrintDeviceUtilizationEnabled() const {
    return isSwitchTurnedOn("debug_settings.info_printer.device_utilization", kOff);
}
bool ServiceConfigParser::isPrintMemoryUsageEnabled() const {
    return isSwitchTurnedOn("debug_settings.info_printer.memory_usage", kOff);
}
std::string ServiceConfigParser::getClientSnapshotMode() const {
    return parseStringFromConfigList("debug_settings.info_printer.client_snapshot_mode", "none");
}
std::string ServiceConfigParser::getDeviceSnapshotMode() const {
    return parseStringFromConfigList("debug_settings.info_printer.device_snapshot_mode", "none");
}
std::string ServiceConfigParser::getDeviceSnapshotStyle() const {
    return parseStringFromConfigList("debug_settings.info_printer.device_snapshot_style", "table");
}
std::string ServiceConfigParser::getGraphSnapshotMode() const {
    return parseStringFromConfigList("debug_settings.info_printer.graph_snapshot_mode", "none");
}
std::string ServiceConfigParser::getTaskSnapshotMode() const {
    return parseStringFromConfigList("debug_settings.info_printer.task_snapshot_mode", "none");
}

// debug_settings.debug_process
bool ServiceConfigParser::isMessageDispatcherDebugProcessEnabled() const {
    return isSwitchTurnedOn("debug_settings.debug_process.message_dispatcher", kOff);
}
bool ServiceConfigParser::isClientManagerDebugProcessEnabled() const {
    return isSwitchTurnedOn("debug_settings.debug_process.client_manager", kOff);
}
bool ServiceConfigParser::isTaskManagerDebugProcessEnabled() const {
    return isSwitchTurnedOn("debug_settings.debug_process.task_manager", kOff);
}
bool ServiceConfigParser::isTaskSchedulerDebugProcessEnabled() const {
    return isSwitchTurnedOn("debug_settings.debug_process.task_scheduler", kOff);
}
bool ServiceConfigParser::isDeviceManagerDebugProcessEnabled() const {
    return isSwitchTurnedOn("debug_settings.debug_process.device_manager", kOff);
}
bool ServiceConfigParser::isDeviceSchedulerDebugProcessEnabled() const {
    return isSwitchTurnedOn("debug_settings.debug_process.device_scheduler", kOff);
}
bool ServiceConfigParser::isDeviceDebugProcessEnabled() const {
    return isSwitchTurnedOn("debug_settings.debug_process.device", kOff);
}
bool ServiceConfigParser::isDeviceWorkThreadDebugProcessEnabled() const {
    return isSwitchTurnedOn("debug_settings.debug_process.device_work_thread", kOff);
}
bool ServiceConfigParser::isGraphManagerDebugProcessEnabled() const {
    return isSwitchTurnedOn("debug_settings.debug_process.graph_manager", kOff);
}
bool ServiceConfigParser::isResultDispatcherDebugProcessEnabled() const {
    return isSwitchTurnedOn("debug_settings.debug_process.result_dispatcher", kOff);
}
bool ServiceConfigParser::isStatusChangeOperationDebugProcessEnabled() const {
    return isSwitchTurnedOn("debug_settings.debug_process.change_operation", kOff);
}
bool ServiceConfigParser::isGraphMapperDebugProcessEnabled() const {
    return isSwitchTurnedOn("debug_settings.debug_process.graph_mapper", kOff);
}
bool ServiceConfigParser::isInfoPrinterDebugProcessEnabled() const {
    return isSwitchTurnedOn("debug_settings.debug_process.info_printer", kOff);
}

// security_settings, device_settings
std::string ServiceConfigParser::getValidUserGroup() const {
    return parseStringFromDefaultConfigFile("security_settings.user_group", "users");
}
int ServiceConfigParser::getDeviceVid() const {
    return parseHex(parseStringFromConfigList("device_settings.device_vid", kDefaultDeviceVid));
}
int ServiceConfigParser::getDevicePid() const {
    return parseHex(parseStringFromConfigList("device_settings.device_pid", kDefaultDevicePid));
}

int ServiceConfigParser::parseHex(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X'))
        i += 2;
    long value = 0;
    for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        value = value * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
        if (value > 0x7fffffff)
            return 0;  // does not fit: counts as not converted
    }
    return static_cast<int>(value);
}

// scheduler_config, per subclass
int ServiceConfigParser::getDeviceScheduleInterval(int subclass) const {
    return parseIntegerFromConfigListWithSubclass(kSchedulerConfig, "device_schedule_interval", subclass, 5000);
}
int ServiceConfigParser::getMaxGraphNumPerDevice(int subclass) const {
    return parseIntegerFromConfigListWithSubclass(kSchedulerConfig, "max_graph_per_device", subclass, 1);
}
int ServiceConfigParser::getMaxPendingCycle(int subclass) const {
    return parseIntegerFromConfigListWithSubclass(kSchedulerConfig, "max_cycle_switch_out", subclass, 3);
}
int ServiceConfigParser::getMaxPendingTaskNum(int subclass) const {
    return parseIntegerFromConfigListWithSubclass(kSchedulerConfig, "max_task_number_switch_out", subclass, 20);
}
int ServiceConfigParser::getVmDeviceReserved(int subclass) const {
    return parseIntegerFromConfigListWithSubclass(kSchedulerConfig, "vm_device_reserved", subclass, 0);
}
int ServiceConfigParser::getStreamDeviceNumber(int subclass) const {
    return parseIntegerFromConfigListWithSubclass(kSchedulerConfig, "stream_device_number", subclass, 0);
}
int ServiceConfigParser::getByPassDeviceNumber(int subclass) const {
    return parseIntegerFromConfigListWithSubclass(kSchedulerConfig, "bypass_device_number", subclass, 0);
}
int ServiceConfigParser::getSGADDeviceNumber(int subclass) const {
    return parseIntegerFromConfigListWithSubclass(kSchedulerConfig, "sgad_device_number", subclass, 0);
}
bool ServiceConfigParser::isUseSGADByDefaultEnabled(int subclass) const {
    return parseBooleanFromConfigListWithSubclass(kSchedulerConfig, "use_sgad_by_default", subclass, false);
}
bool ServiceConfigParser::getGraphTagMap(int subclass, std::map<std::string, unsigned long>& map) const {
    return parseTagMapFromConfigList(kSchedulerConfig, "graph_tag_map", subclass, map);
}

}  // namespace vexa
