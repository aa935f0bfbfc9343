// Implementation of VexaQuery and VexaGraphLoadStatus: the status answer as
// plain lists, and the readable dump of it.
#pragma once

#include <string>
#include <vector>

#include "protocol/vexa_message.pb.h"
#include "vexa/VexaQuery.h"

namespace vexa {

// One graph loaded on one device.
class VexaGraphLoadStatusImpl {
public:
    std::string name;
    float fps = 0;
    unsigned int inferenceNum = 0;
    int runTimePriority = 0;
    unsigned long loadTimeMs = 0;  // since the epoch
    unsigned long runTimeMs = 0;   // since the load

    // Whole seconds of the load time in local time, strftime-style.
    std::string loadTimeText(const std::string& format) const;
    // "HH:MM:SS" of the run time, hours modulo 24.
    std::string runTimeText() const;
};

// The lists of one status answer. Index i of every device list describes
// the same device, likewise the graph and the client lists; filled through
// append() they always have equal lengths.
//
// Thread-safety: none; a result is filled and read on the caller's thread.
class VexaQueryImpl {
public:
    // Appends the parts of `answer` that its echoed query type selects, and
    // then sets valid and the type. Rows are driven by the name lists (device,
    // graph, client names; a load entry's graph names); a value missing from
    // a shorter parallel list reads as 0 or "". `maxCacheTaskNum` is the
    // library's own task bound, reported beside the service's figures.
    void append(const VexaMsgRspQueryStatus& answer, long maxCacheTaskNum);
    void clear();

    // The texts dump() writes, one per selected list, in the order device,
    // graph, client, performance. Missing values of a shorter list print as
    // 0, "-" for texts and ids.
    std::vector<std::string> dumpTexts(unsigned long bits) const;

    bool valid = false;
    unsigned long type = 0;
    int deviceTotal = 0;
    int deviceInGroup = 0;
    std::vector<int> deviceGroupId;
    float serviceFps = 0;
    int maxWaitingReqNum = 0;
    int maxCacheNumTask = 0;
    std::vector<std::string> deviceName;
    std::vector<float> deviceFps;
    std::vector<std::vector<VexaGraphLoadStatus>> graphLoadStatus;
    std::vector<float> deviceThermal;
    std::vector<unsigned int> deviceId;
    std::vector<int> deviceSubclass;
    std::vector<std::string> deviceTag;
    std::vector<std::string> graphTag;
    std::vector<std::string> streamId;
    std::vector<unsigned int> deviceMemoryUsed;
    std::vector<unsigned int> deviceMemoryTotal;
    std::vector<float> deviceUtilization;
    std::vector<std::string> graphName;
    std::vector<unsigned long> graphId;
    std::vector<float> graphFpsIn;
    std::vector<float> graphFpsOut;
    std::vector<unsigned int> graphWaitingReq;
    std::vector<unsigned int> graphRunningDeviceNum;
    std::vector<std::string> clientName;
    std::vector<float> clientFps;

private:
    void appendPerformance(const VexaMsgRspQueryStatus& answer, long maxCacheTaskNum);
    void appendDeviceRows(const VexaMsgRspQueryStatus& answer);
    void appendGraphRows(const VexaMsgRspQueryStatus& answer);
    void appendClientRows(const VexaMsgRspQueryStatus& answer);
    void appendDeviceDetails(const VexaMsgRspQueryStatus& answer);

    std::string deviceText() const;
    std::string graphText() const;
    std::string clientText() const;
    std::string performanceText() const;
};

// Copies a query-status answer into `result` (appending, see
// VexaQueryImpl::append). False, leaving `result` unchanged, when `response`
// is not a query-status response or `result` is null.
bool extractQueryAnswer(const VexaMsgRspBase& response, VexaQuery* result, long maxCacheTaskNum);

}  // namespace vexa
