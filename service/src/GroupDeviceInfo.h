// Parameters of one group-device request, from the message dispatcher to the
// device-manager creator (passed by value).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vexa {

struct GroupDeviceInfo {
    std::string groupTag;
    uint32_t deviceNum = 0;
    int32_t subclass = 0;
    std::map<std::string, uint64_t> graphTagMap;
    uint32_t streamDeviceNum = 0;
    uint32_t byPassDeviceNum = 0;
    uint32_t sgadDeviceNum = 0;
    bool useSGADByDefault = false;
    int32_t scheduleInterval = 0;
    int32_t maxGraphNumPerDevice = 0;
    int32_t maxPendingCycle = 0;
    int32_t maxPendingTaskNum = 0;
};

}  // namespace vexa
