// The device side of status queries, snapshot packages and the periodic
// device prints, built from plain rows so that every text and field can be
// checked without devices. The device manager reads one DeviceStatusRow per
// work thread (under its own locks) and hands the rows to these functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa {

class VexaStatus;
class InfoPackage;

// One device clone (slave worker) of a work thread.
struct DeviceCloneRow {
    std::string currentGraph;  // empty: no current graph
    float fps = 0;
    uint64_t currentInferenceCount = 0;
    int runtimePriority = -1;  // of the current graph on its work thread; -1 without a slot
    bool hasLoadTime = false;
    std::chrono::system_clock::time_point loadTime;

    std::string previousGraph;  // empty: none
    uint64_t previousInferenceCount = 0;
    bool hasPreviousLoadTime = false;
    std::chrono::system_clock::time_point previousLoadTime;
    bool hasPreviousUnloadTime = false;
    std::chrono::system_clock::time_point previousUnloadTime;
};

// One work thread: its master device, its clones in slave order, and what the
// manager knows of it.
struct DeviceStatusRow {
    unsigned deviceId = 0;
    std::string name;
    float utilization = 0;  // a fraction
    float thermal = 0;
    int throttlingLevel = 0;
    unsigned memoryUsed = 0;
    unsigned memoryTotal = 0;
    std::string deviceTag;
    std::string graphTag;
    std::string streamId;
    float totalFps = 0;
    std::string scheduler;  // "tag", "stream", "squeeze", "bypass", "sgad" or ""
    std::string comment;
    unsigned resetTimes = 0;
    std::vector<std::string> cachedGraphs;
    std::vector<std::string> states;  // one text per slave worker
    std::vector<DeviceCloneRow> clones;
    int slaveNum = 0;
};

// How one manager's snapshot looks.
struct DeviceSnapshotStyle {
    int subclass = 0;
    std::string groupTag;
    bool listLayout = true;
    bool full = false;
    unsigned long maxCachedGraphNum = 0;
};

// Most devices one manager adds to a status, and most clones per device.
constexpr size_t kMaxDevicesInStatus = 32;
constexpr size_t kMaxGraphsPerDeviceInStatus = 8;

// A group tag as a group id, read as a decimal integer the way strtol reads
// it: leading blanks and a sign accepted, text after the digits ignored, 0
// when no digits lead. -1 for an empty tag or a value out of range.
int groupIdOfTag(const std::string& groupTag);

// Appends the first kMaxDevicesInStatus rows to the devices of `status`,
// each with up to kMaxGraphsPerDeviceInStatus graph entries and the group id
// of `groupTag`. Run times are measured to `now`; a clone without a load time
// has run time 0.
void appendDeviceStatus(VexaStatus& status, const std::vector<DeviceStatusRow>& rows, const std::string& groupTag,
                        int subclass, std::chrono::system_clock::time_point now);

// Appends one InfoDevice per row to the package's device list.
void appendInfoDevices(InfoPackage* package, const std::vector<DeviceStatusRow>& rows);

// "DeviceFps(count=N):\n" and the rate lines.
std::string deviceFpsText(const std::vector<DeviceStatusRow>& rows);
// "DeviceUtilization(count=N):\n" and one line per work thread.
std::string deviceUtilizationText(const std::vector<DeviceStatusRow>& rows);
// The device snapshot in the style's layout; "" without rows.
std::string deviceSnapshotText(const DeviceSnapshotStyle& style, const std::vector<DeviceStatusRow>& rows,
                               std::chrono::system_clock::time_point now);

}  // namespace vexa
