/*
 * A thin public client that hands its operations to a VexaClientImpl held through impl_, which the
 * constructor allocates and the destructor deletes. The constructor and both loadGraph overloads
 * first write a debug trace of the client or graph name, the path or the data address and size,
 * and each config pair. Those trace strings are built only when debug lines are actually written.
 * The other methods return the impl's status unchanged, except that the two reset calls share one
 * impl method through a flag and checkDeviceWithoutBoot never touches impl_.
 */
#include "vexa/VexaClient.h"

#include <sstream>

#include "api/src/VexaClientImpl.h"
#include "rudo/rudo_vexa.h"
#include "utils/Log.h"

namespace vexa {

namespace {

// Does not check the log level itself, so the constructor checks it before calling. Pairs come out
// in the map's key order.
std::string describeCall(const std::string& name, const std::map<std::string, std::string>& config) {
    std::string text = "InvokeTracer: [VexaClient]\n - clientName: " + name + "\n -  config: \n";
    for (const auto& entry : config) {
        text += " --- " + entry.first + " : " + entry.second + "\n";
    }
    return text;
}

// Appends in place to the caller's string, so both load traces share one config format under a " -
// config:" heading.
void appendConfig(const std::map<std::string, std::string>& config, std::string* text) {
    *text += " - config:\n";
    for (const auto& entry : config) {
        *text += " --- " + entry.first + " : " + entry.second + "\n";
    }
}

void traceLoadFromFile(const std::string& name, const std::string& path,
                       const std::map<std::string, std::string>& config) {
    // Returns before any string is built, so tracing costs nothing when debug lines are not
    // written.
    if (!Log::instance()->isWritten(true, LOG_DEBUG)) {
        return;
    }
    std::string text = "InvokeTracer: [loadGraph]\n - graphName: " + name + "\n - graphPath: " + path + "\n";
    appendConfig(config, &text);
    LOGD("%s", text);
}

void traceLoadFromMemory(const std::string& name, const void* data, unsigned long size,
                         const std::map<std::string, std::string>& config) {
    if (!Log::instance()->isWritten(true, LOG_DEBUG)) {
        return;
    }
    std::ostringstream address;
    // Printed without a 0x prefix: a pointer 0x7f00 appears as "7f00".
    address << std::hex << reinterpret_cast<uintptr_t>(data);
    std::string text = "InvokeTracer: [loadGraph]\n - graphName: " + name + "\n - graphData: " + address.str() +
                       "\n - graphLen:  " + std::to_string(size) + "\n";
    appendConfig(config, &text);
    LOGD("%s", text);
}

}  // namespace

// A null name becomes "unnamed". An empty one passes through, and VexaClientImpl renames it
// "Unnamed".
VexaClient::VexaClient(const char* name, std::map<std::string, std::string> config)
    : VexaClient(std::string(name != nullptr ? name : "unnamed"), std::move(config)) {}

// The trace is written before the impl exists, because the impl's constructor already boots the
// service and registers.
VexaClient::VexaClient(std::string name, std::map<std::string, std::string> config) : impl_(nullptr) {
    if (Log::instance()->isWritten(true, LOG_DEBUG)) {
        LOGD("%s", describeCall(name, config));
    }
    // A failed initialisation does not throw. The impl keeps its status, and checkInitStatus
    // reports it.
    impl_ = new VexaClientImpl(std::move(name), std::move(config));
}

VexaClient::~VexaClient() {
    // Runs the impl's destructor, which unregisters the client and stops its dispatcher.
    delete impl_;
}

int VexaClient::checkInitStatus() {
    return impl_->checkInitStatus();
}

int VexaClient::loadGraph(std::shared_ptr<VexaGraph>& graph, std::string name, std::string path,
                          std::map<std::string, std::string> config) {
    // Traced before the call, so the request shows up even when the load fails.
    traceLoadFromFile(name, path, config);
    return impl_->loadGraph(graph, name, path, config);
}

int VexaClient::loadGraph(std::shared_ptr<VexaGraph>& graph, std::string name, const void* data, unsigned long size,
                          std::map<std::string, std::string> config) {
    traceLoadFromMemory(name, data, size, config);
    return impl_->loadGraph(graph, name, data, size, config);
}

int VexaClient::unloadGraph(std::shared_ptr<VexaGraph> graph, std::map<std::string, std::string> config) {
    return impl_->unloadGraph(std::move(graph), config);
}

int VexaClient::inferTaskSync(std::shared_ptr<VexaGraph> graph, std::shared_ptr<VexaInferData> data,
                              unsigned long* taskId) {
    return impl_->inferTaskSync(std::move(graph), std::move(data), taskId);
}

int VexaClient::inferTaskAsync(std::shared_ptr<VexaGraph> graph, std::shared_ptr<VexaInferData> data,
                               unsigned long* taskId) {
    return impl_->inferTaskAsync(std::move(graph), std::move(data), taskId);
}

int VexaClient::waitTask(unsigned long taskId, long timeout) {
    return impl_->waitTask(taskId, timeout);
}

int VexaClient::cancelTask(unsigned long taskId) {
    return impl_->cancelTask(taskId);
}

int VexaClient::resetDevice(unsigned int deviceId) {
    // Flag 0 resets only deviceId, but the impl also resets every device when the id is 0xDEAD.
    return impl_->resetDevice(deviceId, 0);
}

int VexaClient::resetAllDevices() {
    // The id is ignored here, because flag 1 alone makes the request reset all devices.
    return impl_->resetDevice(0, 1);
}

int VexaClient::groupDevice(const GroupDeviceParams& params) {
    return impl_->groupDevice(params);
}

int VexaClient::ungroupDevice(const std::string& groupTag) {
    return impl_->ungroupDevice(groupTag);
}

int VexaClient::query(QueryType type, VexaQuery* result) {
    return impl_->query(type, result);
}

VexaQuery VexaClient::query(QueryType type) {
    VexaQuery result;
    // The status is discarded. On a refusal before sending, the result stays default-constructed.
    // When the service answers with an error, the result is still filled from its answer.
    impl_->query(type, &result);
    return result;
}

// Straight to the device-access library: no client, configuration or
// service is involved, and nothing is started.
int VexaClient::checkDeviceWithoutBoot() {
    // Any nonzero result from rdCheckDevice becomes -1.
    return rdCheckDevice() == 0 ? 0 : -1;
}

}  // namespace vexa
