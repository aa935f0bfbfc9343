#pragma once

#include <map>
#include <string>
#include <vector>

#include "utils/ConfigParser.h"
#include "utils/Singleton.h"

namespace vexa {

// The service's typed view of its configuration: one accessor per setting,
// each with its key and default, so no other component spells either.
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

    // Every key the service reads, with its type: for warnUnknownKeys.
    static const std::vector<ConfigKey>& knownKeys();

    // service_settings
    int getKindlerBootTimeoutSec() const;            // 10 (seconds)
    int getWaitSecondsBeforeExit() const;            // -1: never stop on idle
    bool isRestartTerminatedKindlerEnabled() const;  // true
    int getMaxCachedGraphNumber() const;             // 4
    int getMaxInferenceNumber() const;               // 4
    int getMaxGraphNumber() const;                   // 0: no limit
    int getServerMaxTaskNumber() const;              // 300
    int getClientMaxTaskNumber() const;              // 0: no limit
    // MiB of graph data being received at once, over all connections; a graph
    // that does not fit is refused. 4096 (twice the largest graph); 0: no limit.
    int getMaxPendingGraphDataMb() const;
    int getRudoLogLevel() const;             // 4
    int getUpdateThermalInterval() const;    // 2000 (ms)
    int getUpdateInferTimeInterval() const;  // 1000 (ms)
    int getCommonTimeout() const;            // 1
    int getAllocGraphTimeout() const;        // 12
    bool isAsyncDmaEnabled() const;          // true
    std::string getTaskScheduler() const;    // "polling"

    // fake_device_settings
    bool isFakeDeviceEnabled() const;           // false
    int getFakeDeviceNum() const;               // 3
    int getAllocGraphLatency() const;           // 5 (ms)
    int getLoadTensorLatency() const;           // 5 (ms)
    int getGetResultLatency() const;            // 10 (ms)
    double getFakeDeviceLatencyStddev() const;  // 1.0
    int getFakeDeviceQueueCapacity() const;     // 10
    int getFakeDeviceWaitTimeout() const;       // 5000 (ms)

    // debug_settings
    bool isDebugServiceEnabled() const;      // true
    bool isTracerEnabled() const;            // false
    std::string getGraphIdentity() const;    // "hash"
    std::string getTensorContainer() const;  // "default"

    // debug_settings.info_printer; the switches are on only for exactly "on".
    int getInfoPrintInterval() const;            // 5000 (ms)
    int getFpsBufferTimeLength() const;          // 10000 (ms)
    int getUtilizationBufferTimeLength() const;  // 5000 (ms)
    bool isPrintClientFpsEnabled() const;
    bool isPrintDeviceFpsEnabled() const;
    bool isPrintServiceFpsEnabled() const;
    bool isPrintGraphFpsEnabled() const;
    bool isPrintDeviceUtilizationEnabled() const;
    bool isPrintMemoryUsageEnabled() const;
    std::string getClientSnapshotMode() const;   // "none"
    std::string getDeviceSnapshotMode() const;   // "none"
    std::string getDeviceSnapshotStyle() const;  // "table"
    std::string getGraphSnapshotMode() const;    // "none"
    std::string getTaskSnapshotMode() const;     // "none"

    // debug_settings.debug_process: step-log switches, all "off" by default.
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

    // security_settings.user_group, "users": read only from the file under the
    // installation directory, so a user's or command-line file cannot change it.
    std::string getValidUserGroup() const;

    // device_settings, hexadecimal text ("0x" prefix optional); 0 when the text
    // holds no hexadecimal digit.
    int getDeviceVid() const;  // kDefaultDeviceVid
    int getDevicePid() const;  // kDefaultDevicePid

    // Per-subclass members of the scheduler_config element whose "subclass"
    // equals the given USB interface subclass.
    int getDeviceScheduleInterval(int subclass) const;   // 5000 (ms)
    int getMaxGraphNumPerDevice(int subclass) const;     // 1
    int getMaxPendingCycle(int subclass) const;          // 3
    int getMaxPendingTaskNum(int subclass) const;        // 20
    int getVmDeviceReserved(int subclass) const;         // 0
    int getStreamDeviceNumber(int subclass) const;       // 0
    int getByPassDeviceNumber(int subclass) const;       // 0
    int getSGADDeviceNumber(int subclass) const;         // 0
    bool isUseSGADByDefaultEnabled(int subclass) const;  // false
    // Fills `map` with graph tag -> device count (empty when not configured).
    // False after one "Error: " line when a count does not convert; the map then
    // holds the members before the bad one.
    bool getGraphTagMap(int subclass, std::map<std::string, unsigned long>& map) const;

    // Ids no USB device carries (0xffff is never assigned as a vendor id), so
    // an unset machine opens nothing; a real machine sets its accelerator's
    // USB ids in device_settings. Not 0: that switches to simulated devices.
    static const char* const kDefaultDeviceVid;  // "0xffff"
    static const char* const kDefaultDevicePid;  // "0xffff"

    // Hexadecimal text to int as device_settings reads it (0 on no digits).
    static int parseHex(const std::string& text);

private:
    friend class Singleton<ServiceConfigParser>;
};

}  // namespace vexa
