#pragma once

#include <map>
#include <string>
#include <vector>

#include "utils/ConfigParser.h"
#include "utils/Singleton.h"

namespace vexa {

// The service's typed view of its configuration: one accessor per setting,
// over the setting's row in ServiceSettings.h (key, type, default), so no
// other component spells either.
//
// Reach it through Singleton<ServiceConfigParser>::instance(). The files are
// loaded once at start-up (appendConfigFile, on the main thread) before any
// other thread exists; afterwards every accessor may be called from any
// thread without a lock. Each accessor looks its key up anew, never throws,
// and gives the default for a key that is missing or does not convert.
class ServiceConfigParser : public ConfigParser, public Singleton<ServiceConfigParser> {
public:
    // Installation directory from $VEXA_INSTALL_DIR (see ConfigParser).
    ServiceConfigParser();
    // Tests build private instances over their own directory and files.
    explicit ServiceConfigParser(const std::string& installDir);
    ~ServiceConfigParser() override;

    // Every row of ServiceSettings.h: for warnUnknownKeys.
    static const std::vector<ConfigKey>& knownKeys();

    // service_settings
    int getKindlerBootTimeoutSec() const;
    int getWaitSecondsBeforeExit() const;
    bool isRestartTerminatedKindlerEnabled() const;
    int getMaxCachedGraphNumber() const;
    int getMaxInferenceNumber() const;
    int getMaxGraphNumber() const;
    int getServerMaxTaskNumber() const;
    int getClientMaxTaskNumber() const;
    // MiB of graph data being received at once, over all connections; a graph
    // that does not fit is refused. 0: no limit.
    int getMaxPendingGraphDataMb() const;
    int getRudoLogLevel() const;
    int getUpdateThermalInterval() const;
    int getUpdateInferTimeInterval() const;
    int getCommonTimeout() const;
    int getAllocGraphTimeout() const;
    bool isAsyncDmaEnabled() const;
    std::string getTaskScheduler() const;

    // fake_device_settings
    bool isFakeDeviceEnabled() const;
    int getFakeDeviceNum() const;
    int getAllocGraphLatency() const;
    int getLoadTensorLatency() const;
    int getGetResultLatency() const;
    double getFakeDeviceLatencyStddev() const;
    int getFakeDeviceQueueCapacity() const;
    int getFakeDeviceWaitTimeout() const;

    // debug_settings
    bool isDebugServiceEnabled() const;
    bool isTracerEnabled() const;
    std::string getGraphIdentity() const;
    std::string getTensorContainer() const;

    // debug_settings.info_printer; the switches are on only for exactly "on".
    int getInfoPrintInterval() const;
    int getFpsBufferTimeLength() const;
    int getUtilizationBufferTimeLength() const;
    bool isPrintClientFpsEnabled() const;
    bool isPrintDeviceFpsEnabled() const;
    bool isPrintServiceFpsEnabled() const;
    bool isPrintGraphFpsEnabled() const;
    bool isPrintDeviceUtilizationEnabled() const;
    bool isPrintMemoryUsageEnabled() const;
    std::string getClientSnapshotMode() const;
    std::string getDeviceSnapshotMode() const;
    std::string getDeviceSnapshotStyle() const;
    std::string getGraphSnapshotMode() const;
    std::string getTaskSnapshotMode() const;

    // debug_settings.debug_process: step-log switches.
    bool isMessageDispatcherDebugProcessEnabled() const;
    bool isClientManagerDebugProcessEnabled() const;
    bool isTaskManagerDebugProcessEnabled() const;
    bool isTaskSchedulerDebugProcessEnabled() const;
    bool isDeviceManagerDebugProcessEnabled() const;
    bool isDeviceSchedulerDebugProcessEnabled() const;
    bool isDeviceDebugProcessEnabled() const;
    bool isDeviceWorkThreadDebugProcessEnabled() const;
    bool isGraphManagerDebugProcessEnabled() const;
    bool isResultDispatcherDebugProcessEnabled() const;
    bool isStatusChangeOperationDebugProcessEnabled() const;
    bool isGraphMapperDebugProcessEnabled() const;
    bool isInfoPrinterDebugProcessEnabled() const;

    // security_settings.user_group: read only from the file under the
    // installation directory, so a user's or command-line file cannot change it.
    std::string getValidUserGroup() const;

    // device_settings, hexadecimal text ("0x" prefix optional; see
    // ConfigParser::parseHexadecimal). A text that is not such a number is
    // skipped like any mistyped value (warnUnknownKeys names it): the layer
    // below, else the default. The defaults are ids no USB device carries
    // (0xffff is never assigned as a vendor id), so an unset machine opens
    // nothing; a real machine sets its accelerator's USB ids. Not 0: that
    // switches to simulated devices, so only a written 0 gives 0.
    int getDeviceVid() const;
    int getDevicePid() const;

    // Per-subclass members of the scheduler_config element whose "subclass"
    // equals the given USB interface subclass.
    int getDeviceScheduleInterval(int subclass) const;
    int getMaxGraphNumPerDevice(int subclass) const;
    int getMaxPendingCycle(int subclass) const;
    int getMaxPendingTaskNum(int subclass) const;
    int getVmDeviceReserved(int subclass) const;
    int getStreamDeviceNumber(int subclass) const;
    int getByPassDeviceNumber(int subclass) const;
    int getSGADDeviceNumber(int subclass) const;
    bool isUseSGADByDefaultEnabled(int subclass) const;
    // Fills `map` with graph tag -> device count (empty when not configured).
    // False after one "Error: " line when a count does not convert; the map then
    // holds the members before the bad one.
    bool getGraphTagMap(int subclass, std::map<std::string, unsigned long>& map) const;

private:
    friend class Singleton<ServiceConfigParser>;
};

}  // namespace vexa
