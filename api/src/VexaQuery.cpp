/*
 * Public query result types that forward every call to a shared implementation object:
 * VexaGraphLoadStatus for one graph on one device, and VexaQuery for a whole status answer. Each
 * getter returns its field by value, so a later append or clear() does not alter strings or
 * vectors already handed out. Counts are not stored but taken from the lengths of the name lists.
 * dump passes the implementation's per-section texts to the debug log.
 */
#include "vexa/VexaQuery.h"

#include "api/src/VexaQueryImpl.h"
#include "utils/Log.h"

namespace vexa {

// Each status starts with its own zeroed implementation, which VexaQueryImpl fills through
// VexaImplAccess.
VexaGraphLoadStatus::VexaGraphLoadStatus() : impl_(std::make_shared<VexaGraphLoadStatusImpl>()) {}

std::string VexaGraphLoadStatus::getName() const {
    return impl_->name;
}
float VexaGraphLoadStatus::getFps() const {
    return impl_->fps;
}
unsigned int VexaGraphLoadStatus::getInferenceNum() const {
    return impl_->inferenceNum;
}
int VexaGraphLoadStatus::getRunTimePriority() const {
    return impl_->runTimePriority;
}
unsigned long VexaGraphLoadStatus::getLoadTime() const {
    return impl_->loadTimeMs;
}
unsigned long VexaGraphLoadStatus::getRunTime() const {
    return impl_->runTimeMs;
}
// The format is applied to the whole seconds of the load time; the device dump passes "%Y/%m/%d
// %H:%M:%S".
std::string VexaGraphLoadStatus::getLoadTimeStr(std::string format) const {
    return impl_->loadTimeText(format);
}
// The format argument is not used here; the text is always the "HH:MM:SS" form from runTimeText.
std::string VexaGraphLoadStatus::getRunTimeStr(std::string) const {
    return impl_->runTimeText();
}

VexaQuery::VexaQuery() : impl_(std::make_shared<VexaQueryImpl>()) {}

bool VexaQuery::isValid() const {
    return impl_->valid;
}
int VexaQuery::getType() const {
    // The stored type is the query-type bit mask echoed by the last appended answer, so it can
    // combine bits, e.g. 6 for device plus graph.
    return static_cast<int>(impl_->type);
}
float VexaQuery::getServiceFps() const {
    return impl_->serviceFps;
}
int VexaQuery::getMaxWaitingReqNum() const {
    return impl_->maxWaitingReqNum;
}
int VexaQuery::getMaxCacheNumTask() const {
    return impl_->maxCacheNumTask;
}
int VexaQuery::getDeviceTotal() const {
    return impl_->deviceTotal;
}
int VexaQuery::getDeviceInGroup() const {
    return impl_->deviceInGroup;
}
std::vector<int> VexaQuery::getDeviceGroupId() const {
    return impl_->deviceGroupId;
}
// Counted from deviceName, which performance or device answers fill; after a graph-only answer it
// is 0.
int VexaQuery::getDeviceNum() const {
    return static_cast<int>(impl_->deviceName.size());
}
std::vector<std::string> VexaQuery::getDeviceName() const {
    return impl_->deviceName;
}
std::vector<float> VexaQuery::getDeviceFps() const {
    return impl_->deviceFps;
}
std::vector<float> VexaQuery::getDeviceThermal() const {
    return impl_->deviceThermal;
}
std::vector<unsigned int> VexaQuery::getDeviceId() const {
    return impl_->deviceId;
}
std::vector<int> VexaQuery::getDeviceSubclass() const {
    return impl_->deviceSubclass;
}
std::vector<std::string> VexaQuery::getDeviceTag() const {
    return impl_->deviceTag;
}
std::vector<std::string> VexaQuery::getGraphTag() const {
    return impl_->graphTag;
}
std::vector<std::string> VexaQuery::getStreamId() const {
    return impl_->streamId;
}
std::vector<unsigned int> VexaQuery::getDeviceMemoryUsed() const {
    return impl_->deviceMemoryUsed;
}
std::vector<unsigned int> VexaQuery::getDeviceMemoryTotal() const {
    return impl_->deviceMemoryTotal;
}
std::vector<float> VexaQuery::getDeviceUtilization() const {
    return impl_->deviceUtilization;
}
// One inner list per device, holding the graphs loaded on it; only answers with the device bit
// fill it.
std::vector<std::vector<VexaGraphLoadStatus>> VexaQuery::getGraphLoadStatusOnDevice() const {
    return impl_->graphLoadStatus;
}
int VexaQuery::getGraphNum() const {
    return static_cast<int>(impl_->graphName.size());
}
std::vector<std::string> VexaQuery::getGraphName() const {
    return impl_->graphName;
}
std::vector<unsigned long> VexaQuery::getGraphId() const {
    return impl_->graphId;
}
std::vector<float> VexaQuery::getGraphFpsIn() const {
    return impl_->graphFpsIn;
}
std::vector<float> VexaQuery::getGraphFpsOut() const {
    return impl_->graphFpsOut;
}
std::vector<unsigned int> VexaQuery::getGraphWaitingReq() const {
    return impl_->graphWaitingReq;
}
std::vector<unsigned int> VexaQuery::getGraphRunningDeviceNum() const {
    return impl_->graphRunningDeviceNum;
}
int VexaQuery::getClientNum() const {
    return static_cast<int>(impl_->clientName.size());
}
std::vector<std::string> VexaQuery::getClientName() const {
    return impl_->clientName;
}
std::vector<float> VexaQuery::getClientFps() const {
    return impl_->clientFps;
}

// Resets every field, valid and the type included, to its default.
void VexaQuery::clear() {
    impl_->clear();
}

// The mask selects sections the same way as the query type, and each section's text goes to one
// debug log call.
void VexaQuery::dump(QueryType type) const {
    for (const std::string& text : impl_->dumpTexts(static_cast<unsigned long>(type))) {
        LOGD("%s", text);
    }
}

}  // namespace vexa
