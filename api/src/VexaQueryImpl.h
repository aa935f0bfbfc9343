// Implementation of VexaQuery and VexaGraphLoadStatus: plain records filled
// by the client's query operation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/VexaQuery.h"

namespace vexa {

// Thread-safety: none; filled on the querying thread, read afterwards.
class VexaGraphLoadStatusImpl {
public:
    std::string name;
    float fps = 0;
    unsigned int inferenceNum = 0;
    int runTimePriority = 0;
    uint64_t loadTime = 0;  // ms since the epoch
    uint64_t runTime = 0;   // ms loaded
};

// Thread-safety: none; see VexaQuery.
class VexaQueryImpl {
public:
    bool valid = false;
    int type = 0;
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
};

}  // namespace vexa
