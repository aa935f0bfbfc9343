/*
 * Turns a query-status protobuf answer into the plain parallel vectors of VexaQueryImpl and
 * renders them as readable text. append reads the answer's echoed query-type mask and calls one
 * helper per section. Each helper loops over a name list and takes the matching entries of the
 * other repeated fields by index, with valueAt giving empty values for short lists. Every helper
 * appends, except the per-device graph load lists, which are resized to the current answer's
 * device count. dumpTexts builds one text per selected section, and itemAt and textOrDash cover
 * short vectors.
 */
#include "api/src/VexaQueryImpl.h"

#include <cstdio>
#include <sstream>
#include <type_traits>

#include "api/src/ImplAccess.h"
#include "utils/TimeHelper.h"

namespace vexa {

namespace {

// The peer sends its parallel lists with equal lengths, but nothing in the
// wire format says so: an index past a shorter list reads as the empty value.
template <class List>
auto valueAt(const List& list, int index) -> typename std::decay<decltype(list.Get(0))>::type {
    // A protobuf repeated field reports its size as an int, so the index stays an int, and a
    // negative index also yields the value-initialised result: 0 or "".
    if (index < 0 || index >= list.size()) {
        return {};
    }
    return list.Get(index);
}

template <class T>
T itemAt(const std::vector<T>& list, size_t index) {
    // Lets the dump read vectors shorter than their row-driving list; index 3 of a two-entry
    // deviceFps prints 0.
    return index < list.size() ? list[index] : T{};
}

// Tags, graph tags and stream ids: empty or missing print as "-".
std::string textOrDash(const std::vector<std::string>& list, size_t index) {
    return index < list.size() && !list[index].empty() ? list[index] : "-";
}

// Bits of the query-type mask; append and dumpTexts test the same values.
const unsigned long kQueryPerformance = 1;
const unsigned long kQueryDevice = 2;
const unsigned long kQueryGraph = 4;
const unsigned long kQueryClient = 8;

}  // namespace

std::string VexaGraphLoadStatusImpl::loadTimeText(const std::string& format) const {
    // Milliseconds are cut to whole seconds first, so 1500 ms becomes 1 s.
    return TimeHelper::putTime(static_cast<long>(loadTimeMs / 1000), format.c_str());
}

std::string VexaGraphLoadStatusImpl::runTimeText() const {
    // 93784000 ms gives 26 hours, shown as 02 after modulo 24. Then 93784 s modulo 3600 leaves 184
    // s, so the text is "02:03:04".
    unsigned long hours = runTimeMs / 3600000 % 24;
    unsigned long withinHour = runTimeMs / 1000 % 3600;
    // Hours below 24, and minutes and seconds below 60, keep the text at 8 characters plus the
    // terminator.
    char text[16];
    std::snprintf(text, sizeof(text), "%02lu:%02lu:%02lu", hours, withinHour / 60, withinHour % 60);
    return text;
}

void VexaQueryImpl::append(const VexaMsgRspQueryStatus& answer, long maxCacheTaskNum) {
    unsigned long bits = answer.query_type();
    // The performance bit also pulls in the device, graph and client rows, but not the device
    // details. A mask of 1 fills names and fps of all three lists. A mask of 2 fills the device
    // rows and details, and a mask of 4 fills only the graph rows.
    if (bits & kQueryPerformance) {
        appendPerformance(answer, maxCacheTaskNum);
    }
    if (bits & (kQueryPerformance | kQueryDevice)) {
        appendDeviceRows(answer);
    }
    if (bits & (kQueryPerformance | kQueryGraph)) {
        appendGraphRows(answer);
    }
    if (bits & (kQueryPerformance | kQueryClient)) {
        appendClientRows(answer);
    }
    if (bits & kQueryDevice) {
        appendDeviceDetails(answer);
    }
    // Set for any answer, even one whose mask selects nothing; a later append overwrites type
    // instead of combining it.
    valid = true;
    type = bits;
}

void VexaQueryImpl::appendPerformance(const VexaMsgRspQueryStatus& answer, long maxCacheTaskNum) {
    serviceFps = answer.service_fps();
    maxWaitingReqNum = static_cast<int>(answer.max_waiting_req_num());
    maxCacheNumTask = static_cast<int>(maxCacheTaskNum);
}

void VexaQueryImpl::appendDeviceRows(const VexaMsgRspQueryStatus& answer) {
    deviceTotal = static_cast<int>(answer.device_total());
    deviceInGroup = static_cast<int>(answer.device_in_group());
    // deviceName drives the row count; a missing group id or fps is stored as 0.
    for (int i = 0; i < answer.device_name_size(); ++i) {
        deviceName.push_back(answer.device_name(i));
        deviceGroupId.push_back(static_cast<int>(valueAt(answer.device_group_id(), i)));
        deviceFps.push_back(valueAt(answer.device_fps(), i));
    }
}

void VexaQueryImpl::appendGraphRows(const VexaMsgRspQueryStatus& answer) {
    for (int i = 0; i < answer.graph_name_size(); ++i) {
        graphName.push_back(answer.graph_name(i));
        graphId.push_back(valueAt(answer.graph_id(), i));
        graphFpsIn.push_back(valueAt(answer.graph_fps_in(), i));
        graphFpsOut.push_back(valueAt(answer.graph_fps_out(), i));
        graphWaitingReq.push_back(valueAt(answer.graph_waiting_req(), i));
        graphRunningDeviceNum.push_back(valueAt(answer.graph_running_device_num(), i));
    }
}

void VexaQueryImpl::appendClientRows(const VexaMsgRspQueryStatus& answer) {
    for (int i = 0; i < answer.client_name_size(); ++i) {
        clientName.push_back(answer.client_name(i));
        clientFps.push_back(valueAt(answer.client_fps(), i));
    }
}

void VexaQueryImpl::appendDeviceDetails(const VexaMsgRspQueryStatus& answer) {
    const int devices = answer.device_name_size();
    // One load list per device of this answer; kept entries stay.
    graphLoadStatus.resize(static_cast<size_t>(devices));
    // When an answer has fewer load entries than devices, the extra devices get an empty graph
    // list through this default message.
    static const GraphLoadInfo kNoGraphs;
    for (int i = 0; i < devices; ++i) {
        deviceTag.push_back(valueAt(answer.device_tag(), i));
        graphTag.push_back(valueAt(answer.graph_tag(), i));
        streamId.push_back(valueAt(answer.stream_id(), i));
        deviceId.push_back(valueAt(answer.device_id(), i));
        deviceThermal.push_back(valueAt(answer.device_thermal(), i));
        deviceSubclass.push_back(static_cast<int>(valueAt(answer.device_subclass(), i)));
        deviceMemoryUsed.push_back(valueAt(answer.device_memory_used(), i));
        deviceMemoryTotal.push_back(valueAt(answer.device_memory_total(), i));
        deviceUtilization.push_back(valueAt(answer.device_utilization(), i));

        const GraphLoadInfo& loads = i < answer.graph_load_info_size() ? answer.graph_load_info(i) : kNoGraphs;
        std::vector<VexaGraphLoadStatus>& list = graphLoadStatus[static_cast<size_t>(i)];
        // Entries that already exist keep their implementation objects and are overwritten field
        // by field; new ones start zeroed.
        list.resize(static_cast<size_t>(loads.graph_name_size()));
        for (int j = 0; j < loads.graph_name_size(); ++j) {
            VexaGraphLoadStatusImpl* entry = VexaImplAccess::loadStatus(list[static_cast<size_t>(j)]);
            entry->name = loads.graph_name(j);
            entry->fps = valueAt(loads.fps(), j);
            entry->inferenceNum = valueAt(loads.inference_num(), j);
            entry->runTimePriority = valueAt(loads.runtime_priority(), j);
            entry->loadTimeMs = valueAt(loads.load_time(), j);
            entry->runTimeMs = valueAt(loads.run_time(), j);
        }
    }
}

bool extractQueryAnswer(const VexaMsgRspBase& response, VexaQuery* result, long maxCacheTaskNum) {
    // The status body is read only after the base message type matches the query-status response.
    if (result == nullptr || response.base().msg_type() != VEXA_MESSAGE_QUERY_STATUS_RSP) {
        return false;
    }
    VexaImplAccess::query(*result)->append(response.query_status(), maxCacheTaskNum);
    return true;
}

// Assigning a default-constructed object resets valid, type and every list in one step, so a
// cleared result reads as it did before any append.
void VexaQueryImpl::clear() {
    *this = VexaQueryImpl();
}

std::vector<std::string> VexaQueryImpl::dumpTexts(unsigned long bits) const {
    std::vector<std::string> texts;
    // A mask with none of the four bits yields an empty vector.
    if (bits & kQueryDevice) {
        texts.push_back(deviceText());
    }
    if (bits & kQueryGraph) {
        texts.push_back(graphText());
    }
    if (bits & kQueryClient) {
        texts.push_back(clientText());
    }
    if (bits & kQueryPerformance) {
        texts.push_back(performanceText());
    }
    return texts;
}

// Rows follow the device ids, the one list filled only with device details.
std::string VexaQueryImpl::deviceText() const {
    std::ostringstream text;
    // Gives four significant digits to every float in this text, so a utilization of 0.45678
    // prints as 45.68%.
    text.precision(4);
    text << "DeviceList:\n";
    for (size_t i = 0; i < deviceId.size(); ++i) {
        text << "[" << i << "] deviceId:" << deviceId[i] << ", subclass:" << itemAt(deviceSubclass, i)
             << ", deviceTag:" << textOrDash(deviceTag, i) << ", graphTag:" << textOrDash(graphTag, i)
             << ", streamId:" << textOrDash(streamId, i) << ", memoryUsed:" << itemAt(deviceMemoryUsed, i)
             << "MB, memoryTotal:" << itemAt(deviceMemoryTotal, i)
             << "MB, utilization:" << itemAt(deviceUtilization, i) * 100 << "%\n";
        static const std::vector<VexaGraphLoadStatus> kNone;
        // Devices past the end of graphLoadStatus print a load count of 0 and no graph lines.
        const std::vector<VexaGraphLoadStatus>& loads = i < graphLoadStatus.size() ? graphLoadStatus[i] : kNone;
        text << "   > graphLoadStatus(loadNum=" << loads.size() << "):\n";
        for (const VexaGraphLoadStatus& load : loads) {
            text << "     - graphName:" << load.getName() << ", fps:" << load.getFps()
                 << ", inferNum:" << load.getInferenceNum() << ", runTimePriority:" << load.getRunTimePriority()
                 << ", loadTime: " << load.getLoadTimeStr("%Y/%m/%d %H:%M:%S")
                 << ", runTime: " << load.getRunTimeStr("%H:%M:%S") << "\n";
        }
    }
    return text.str();
}

std::string VexaQueryImpl::graphText() const {
    std::ostringstream text;
    text << "GraphList:\n";
    for (size_t i = 0; i < graphName.size(); ++i) {
        text << "[" << i << "] graphName:" << graphName[i] << " fpsIn:" << itemAt(graphFpsIn, i)
             << " fpsOut:" << itemAt(graphFpsOut, i) << "\n";
    }
    return text.str();
}

std::string VexaQueryImpl::clientText() const {
    std::ostringstream text;
    text << "ClientList:\n";
    for (size_t i = 0; i < clientName.size(); ++i) {
        text << "[" << i << "] clientName:" << clientName[i] << " fps:" << itemAt(clientFps, i) << "\n";
    }
    return text.str();
}

// Device ids come only with device details: without them the id prints "-".
std::string VexaQueryImpl::performanceText() const {
    std::ostringstream text;
    text << "PerformanceList:\n"
         << "serviceFps:" << serviceFps << "\n";
    for (size_t i = 0; i < deviceName.size(); ++i) {
        text << "[" << i << "] deviceName:" << deviceName[i] << ", deviceId:";
        // After an answer with only the performance bit, every row prints deviceId:-.
        if (i < deviceId.size()) {
            text << deviceId[i];
        } else {
            text << "-";
        }
        text << ", deviceFps:" << itemAt(deviceFps, i) << "\n";
    }
    return text.str();
}

}  // namespace vexa
