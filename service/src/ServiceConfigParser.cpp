/*
 * Gives one typed getter per service setting. Each getter finds its row in the kServiceSettings
 * table through serviceSetting and reads it with the base parser's helper for that row's kind:
 * integer, flag, switch, number, text or hexadecimal. A key that is absent from the config
 * presumably falls back to the row's default; only getValidUserGroup passes that default
 * explicitly. Getters that take a subclass pass it through, so one row gives one value per
 * scheduler subclass. knownKeys exposes the same table as a vector.
 */
#include "service/src/ServiceConfigParser.h"

#include "service/src/ServiceSettings.h"

#include <iterator>

namespace vexa {

namespace {
// Returns a reference into the settings table, so getters never copy a row.
constexpr const ConfigKey& row(ServiceSetting name) {
    return serviceSetting(name);
}
}  // namespace

ServiceConfigParser::ServiceConfigParser() = default;
// Passes the install directory to ConfigParser, which resolves the config there; the default
// constructor leaves that choice to the base.
ServiceConfigParser::ServiceConfigParser(const std::string& installDir) : ConfigParser(installDir) {}
ServiceConfigParser::~ServiceConfigParser() = default;

const std::vector<ConfigKey>& ServiceConfigParser::knownKeys() {
    // Copied from the static table once, on the first call; every later call returns the same
    // vector.
    static const std::vector<ConfigKey> keys(std::begin(kServiceSettings), std::end(kServiceSettings));
    return keys;
}

// service_settings
int ServiceConfigParser::getKindlerBootTimeoutSec() const {
    // service_settings rows are read as integers, flags or text. Each getter returns what the
    // helper gives and does no range check of its own.
    return integerSetting(row(ServiceSetting::KindlerBootTimeoutSec));
}
int ServiceConfigParser::getWaitSecondsBeforeExit() const {
    return integerSetting(row(ServiceSetting::WaitSecondsBeforeExit));
}
bool ServiceConfigParser::isRestartTerminatedKindlerEnabled() const {
    // A flag row, read by flagSetting. The print and debug-process toggles further down use
    // switchSetting instead.
    return flagSetting(row(ServiceSetting::RestartTerminatedKindler));
}
int ServiceConfigParser::getMaxCachedGraphNumber() const {
    return integerSetting(row(ServiceSetting::MaxCachedGraphNumber));
}
int ServiceConfigParser::getMaxInferenceNumber() const {
    return integerSetting(row(ServiceSetting::MaxInferenceNumber));
}
int ServiceConfigParser::getMaxGraphNumber() const {
    return integerSetting(row(ServiceSetting::MaxGraphNumber));
}
int ServiceConfigParser::getServerMaxTaskNumber() const {
    return integerSetting(row(ServiceSetting::ServerMaxTaskNumber));
}
int ServiceConfigParser::getClientMaxTaskNumber() const {
    return integerSetting(row(ServiceSetting::ClientMaxTaskNumber));
}
int ServiceConfigParser::getMaxPendingGraphDataMb() const {
    return integerSetting(row(ServiceSetting::MaxPendingGraphDataMb));
}
int ServiceConfigParser::getRudoLogLevel() const {
    return integerSetting(row(ServiceSetting::RudoLogLevel));
}
int ServiceConfigParser::getUpdateThermalInterval() const {
    return integerSetting(row(ServiceSetting::UpdateThermalInterval));
}
int ServiceConfigParser::getUpdateInferTimeInterval() const {
    return integerSetting(row(ServiceSetting::UpdateInferTimeInterval));
}
int ServiceConfigParser::getCommonTimeout() const {
    return integerSetting(row(ServiceSetting::CommonTimeout));
}
int ServiceConfigParser::getAllocGraphTimeout() const {
    return integerSetting(row(ServiceSetting::AllocGraphTimeout));
}
bool ServiceConfigParser::isAsyncDmaEnabled() const {
    return flagSetting(row(ServiceSetting::EnableAsyncDma));
}
// The scheduler is returned as text; what names it may hold is left to the code that reads it.
std::string ServiceConfigParser::getTaskScheduler() const {
    return textSetting(row(ServiceSetting::TaskScheduler));
}

// fake_device_settings
bool ServiceConfigParser::isFakeDeviceEnabled() const {
    // fake_device_settings: enable flag, device count, latencies, queue capacity and wait
    // time-out, read the same way as the rows above.
    return flagSetting(row(ServiceSetting::EnableFakeDevice));
}
int ServiceConfigParser::getFakeDeviceNum() const {
    return integerSetting(row(ServiceSetting::FakeDeviceNumber));
}
int ServiceConfigParser::getAllocGraphLatency() const {
    return integerSetting(row(ServiceSetting::AllocGraphLatency));
}
int ServiceConfigParser::getLoadTensorLatency() const {
    return integerSetting(row(ServiceSetting::LoadTensorLatency));
}
int ServiceConfigParser::getGetResultLatency() const {
    return integerSetting(row(ServiceSetting::GetResultLatency));
}
// The only row read as a real number, through numberSetting.
double ServiceConfigParser::getFakeDeviceLatencyStddev() const {
    return numberSetting(row(ServiceSetting::LatencyStddev));
}
int ServiceConfigParser::getFakeDeviceQueueCapacity() const {
    return integerSetting(row(ServiceSetting::FakeQueueCapacity));
}
int ServiceConfigParser::getFakeDeviceWaitTimeout() const {
    return integerSetting(row(ServiceSetting::FakeWaitTimeout));
}

// debug_settings
bool ServiceConfigParser::isDebugServiceEnabled() const {
    // debug_settings rows: two flags and two text values.
    return flagSetting(row(ServiceSetting::DebugService));
}
bool ServiceConfigParser::isTracerEnabled() const {
    return flagSetting(row(ServiceSetting::EnableTracer));
}
std::string ServiceConfigParser::getGraphIdentity() const {
    return textSetting(row(ServiceSetting::GraphIdentity));
}
std::string ServiceConfigParser::getTensorContainer() const {
    return textSetting(row(ServiceSetting::TensorContainer));
}

// debug_settings.info_printer
int ServiceConfigParser::getInfoPrintInterval() const {
    // Interval and buffer lengths are plain integers. The print toggles from here on are read with
    // switchSetting.
    return integerSetting(row(ServiceSetting::PrintInterval));
}
int ServiceConfigParser::getFpsBufferTimeLength() const {
    return integerSetting(row(ServiceSetting::FpsBuffer));
}
int ServiceConfigParser::getUtilizationBufferTimeLength() const {
    return integerSetting(row(ServiceSetting::UtilizeBuffer));
}
bool ServiceConfigParser::isPrintClientFpsEnabled() const {
    return switchSetting(row(ServiceSetting::PrintClientFps));
}
bool ServiceConfigParser::isPrintDeviceFpsEnabled() const {
    return switchSetting(row(ServiceSetting::PrintDeviceFps));
}
bool ServiceConfigParser::isPrintServiceFpsEnabled() const {
    return switchSetting(row(ServiceSetting::PrintServiceFps));
}
bool ServiceConfigParser::isPrintGraphFpsEnabled() const {
    return switchSetting(row(ServiceSetting::PrintGraphFps));
}
bool ServiceConfigParser::isPrintDeviceUtilizationEnabled() const {
    return switchSetting(row(ServiceSetting::PrintDeviceUtilization));
}
bool ServiceConfigParser::isPrintMemoryUsageEnabled() const {
    return switchSetting(row(ServiceSetting::PrintMemoryUsage));
}
std::string ServiceConfigParser::getClientSnapshotMode() const {
    // Snapshot modes and the device snapshot style are returned as text, uninterpreted.
    return textSetting(row(ServiceSetting::ClientSnapshotMode));
}
std::string ServiceConfigParser::getDeviceSnapshotMode() const {
    return textSetting(row(ServiceSetting::DeviceSnapshotMode));
}
std::string ServiceConfigParser::getDeviceSnapshotStyle() const {
    return textSetting(row(ServiceSetting::DeviceSnapshotStyle));
}
std::string ServiceConfigParser::getGraphSnapshotMode() const {
    return textSetting(row(ServiceSetting::GraphSnapshotMode));
}
std::string ServiceConfigParser::getTaskSnapshotMode() const {
    return textSetting(row(ServiceSetting::TaskSnapshotMode));
}

// debug_settings.debug_process
bool ServiceConfigParser::isMessageDispatcherDebugProcessEnabled() const {
    // debug_process: one switch per component, each read the same way; which component reads which
    // switch is decided outside this file.
    return switchSetting(row(ServiceSetting::DebugMessageDispatcher));
}
bool ServiceConfigParser::isClientManagerDebugProcessEnabled() const {
    return switchSetting(row(ServiceSetting::DebugClientManager));
}
bool ServiceConfigParser::isTaskManagerDebugProcessEnabled() const {
    return switchSetting(row(ServiceSetting::DebugTaskManager));
}
bool ServiceConfigParser::isTaskSchedulerDebugProcessEnabled() const {
    return switchSetting(row(ServiceSetting::DebugTaskScheduler));
}
bool ServiceConfigParser::isDeviceManagerDebugProcessEnabled() const {
    return switchSetting(row(ServiceSetting::DebugDeviceManager));
}
bool ServiceConfigParser::isDeviceSchedulerDebugProcessEnabled() const {
    return switchSetting(row(ServiceSetting::DebugDeviceScheduler));
}
bool ServiceConfigParser::isDeviceDebugProcessEnabled() const {
    return switchSetting(row(ServiceSetting::DebugDevice));
}
bool ServiceConfigParser::isDeviceWorkThreadDebugProcessEnabled() const {
    return switchSetting(row(ServiceSetting::DebugDeviceWorkThread));
}
bool ServiceConfigParser::isGraphManagerDebugProcessEnabled() const {
    return switchSetting(row(ServiceSetting::DebugGraphManager));
}
bool ServiceConfigParser::isResultDispatcherDebugProcessEnabled() const {
    return switchSetting(row(ServiceSetting::DebugResultDispatcher));
}
bool ServiceConfigParser::isStatusChangeOperationDebugProcessEnabled() const {
    return switchSetting(row(ServiceSetting::DebugChangeOperation));
}
bool ServiceConfigParser::isGraphMapperDebugProcessEnabled() const {
    return switchSetting(row(ServiceSetting::DebugGraphMapper));
}
bool ServiceConfigParser::isInfoPrinterDebugProcessEnabled() const {
    return switchSetting(row(ServiceSetting::DebugInfoPrinter));
}

// security_settings, device_settings
std::string ServiceConfigParser::getValidUserGroup() const {
    // Unlike every other getter, this one reads through parseStringFromDefaultConfigFile, passing
    // the row's key and default value explicitly rather than the row itself.
    return parseStringFromDefaultConfigFile(row(ServiceSetting::UserGroup).key,
                                            row(ServiceSetting::UserGroup).defaultValue);
}
int ServiceConfigParser::getDeviceVid() const {
    // Vendor and product ids are written in hex in the config, so hexadecimalSetting turns them
    // into int.
    return hexadecimalSetting(row(ServiceSetting::DeviceVid));
}
int ServiceConfigParser::getDevicePid() const {
    return hexadecimalSetting(row(ServiceSetting::DevicePid));
}

// scheduler_config, per subclass
int ServiceConfigParser::getDeviceScheduleInterval(int subclass) const {
    // Per-subclass rows: the subclass index goes to the helper with the row, so one key holds a
    // value for each subclass.
    return integerSetting(row(ServiceSetting::DeviceScheduleInterval), subclass);
}
int ServiceConfigParser::getMaxGraphNumPerDevice(int subclass) const {
    return integerSetting(row(ServiceSetting::MaxGraphPerDevice), subclass);
}
int ServiceConfigParser::getMaxPendingCycle(int subclass) const {
    return integerSetting(row(ServiceSetting::MaxCycleSwitchOut), subclass);
}
int ServiceConfigParser::getMaxPendingTaskNum(int subclass) const {
    return integerSetting(row(ServiceSetting::MaxTaskNumberSwitchOut), subclass);
}
int ServiceConfigParser::getVmDeviceReserved(int subclass) const {
    return integerSetting(row(ServiceSetting::VmDeviceReserved), subclass);
}
int ServiceConfigParser::getStreamDeviceNumber(int subclass) const {
    return integerSetting(row(ServiceSetting::StreamDeviceNumber), subclass);
}
int ServiceConfigParser::getByPassDeviceNumber(int subclass) const {
    return integerSetting(row(ServiceSetting::BypassDeviceNumber), subclass);
}
int ServiceConfigParser::getSGADDeviceNumber(int subclass) const {
    return integerSetting(row(ServiceSetting::SgadDeviceNumber), subclass);
}
bool ServiceConfigParser::isUseSGADByDefaultEnabled(int subclass) const {
    // The same per-subclass lookup, read as a flag.
    return flagSetting(row(ServiceSetting::UseSgadByDefault), subclass);
}
bool ServiceConfigParser::getGraphTagMap(int subclass, std::map<std::string, unsigned long>& map) const {
    // The key is copied, because the two substrings below are taken from it.
    const std::string key = row(ServiceSetting::GraphTagMap).key;
    // The row's key joins a list name and a field name with "[]."; `at` is where that joins.
    const std::string::size_type at = key.find("[].");
    // For a key such as "list[].field", at is 4, so the list name is "list" and the field is
    // "field" (taken from at + 3). The map is filled by parseTagMapFromConfigList, and its result
    // is returned as is.
    return parseTagMapFromConfigList(key.substr(0, at).c_str(), key.substr(at + 3).c_str(), subclass, map);
}

}  // namespace vexa
