// Parameters of one group-device request, from the message dispatcher to the
// device-manager creator (passed by value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace vexa {

class VexaMsgReqGroupDevice;

struct GroupDeviceInfo {
    // Every graph-tag entry routes graphs to at least one device of the
    // group, and a machine holds far fewer accelerators than this (a USB bus
    // carries at most 127 devices), so no legitimate request comes near it.
    static constexpr size_t kMaxGraphTagMapEntries = 1024;
    // Group and graph tags are short names; they are kept for the life of
    // the group and printed in log lines and status answers.
    static constexpr size_t kMaxTagLength = 256;

    // True when `msg` is within the bounds above. Checked before anything of
    // the request is copied; a refusal logs one "Error: " line.
    static bool isWithinBounds(const VexaMsgReqGroupDevice& msg);
    // Every field of `msg`, the whole map included.
    static GroupDeviceInfo fromMessage(const VexaMsgReqGroupDevice& msg);

    std::string groupTag;
    // The group tag as it may stand in a log line, made once by
    // fromMessage().
    std::string logGroupTag;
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
