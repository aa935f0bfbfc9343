/*
 * Checks and copies a request that sets up a device group. isWithinBounds refuses a message with
 * more graph tag entries than kMaxGraphTagMapEntries, or with a group tag or any graph tag key
 * longer than kMaxTagLength. fromMessage copies the fields into a GroupDeviceInfo but checks
 * nothing itself, so the bounds hold only when isWithinBounds has passed first.
 */
#include "service/src/GroupDeviceInfo.h"

#include "protocol/vexa_message.pb.h"
#include "utils/Log.h"
#include "utils/StringHelper.h"

namespace vexa {

bool GroupDeviceInfo::isWithinBounds(const VexaMsgReqGroupDevice& msg) {
    // The entry count is checked before any key is walked, so an oversized map is refused without
    // its keys being looked at.
    if (static_cast<size_t>(msg.graph_tag_map_size()) > kMaxGraphTagMapEntries) {
        LOGE("Error: group device request with %d graph tags (at most %lu)", msg.graph_tag_map_size(),
             kMaxGraphTagMapEntries);
        return false;
    }
    if (msg.group_tag().size() > kMaxTagLength) {
        LOGE("Error: group tag of %lu bytes (at most %lu)", msg.group_tag().size(), kMaxTagLength);
        return false;
    }
    for (const auto& entry : msg.graph_tag_map()) {
        if (entry.first.size() > kMaxTagLength) {
            LOGE("Error: graph tag of %lu bytes (at most %lu)", entry.first.size(), kMaxTagLength);
            return false;
        }
    }
    return true;
}

GroupDeviceInfo GroupDeviceInfo::fromMessage(const VexaMsgReqGroupDevice& msg) {
    GroupDeviceInfo info;
    info.groupTag = msg.group_tag();
    // The escaped copy is made once here for log lines, while groupTag stays raw for matching.
    info.logGroupTag = StringHelper::loggable(info.groupTag);
    info.deviceNum = msg.device_num();
    info.subclass = msg.subclass();
    for (const auto& entry : msg.graph_tag_map()) {
        info.graphTagMap[entry.first] = entry.second;
    }
    info.streamDeviceNum = msg.stream_device_number();
    info.byPassDeviceNum = msg.bypass_device_number();
    info.sgadDeviceNum = msg.sgad_device_number();
    info.useSGADByDefault = msg.use_sgad_by_default();
    info.scheduleInterval = msg.device_schedule_interval();
    info.maxGraphNumPerDevice = msg.max_graph_per_device();
    info.maxPendingCycle = msg.max_cycle_switch_out();
    info.maxPendingTaskNum = msg.max_task_number_switch_out();
    return info;
}

}  // namespace vexa
