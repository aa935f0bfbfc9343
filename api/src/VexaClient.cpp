#include "vexa/VexaClient.h"

#include "api/src/VexaClientImpl.h"
#include "utils/Log.h"

namespace vexa {

namespace {

std::string describeCall(const std::string& name, const std::map<std::string, std::string>& config) {
    std::string text = "InvokeTracer: [VexaClient]\n - clientName: " + name + "\n -  config: \n";
    for (const auto& entry : config) {
        text += " --- " + entry.first + " : " + entry.second + "\n";
    }
    return text;
}

}  // namespace

VexaClient::VexaClient(const char* name, std::map<std::string, std::string> config)
    : VexaClient(std::string(name != nullptr ? name : "unnamed"), std::move(config)) {}

VexaClient::VexaClient(std::string name, std::map<std::string, std::string> config) : impl_(nullptr) {
    if (Log::instance()->isWritten(true, LOG_DEBUG)) {
        LOGD("%s", describeCall(name, config));
    }
    impl_ = new VexaClientImpl(std::move(name), std::move(config));
}

VexaClient::~VexaClient() { delete impl_; }

int VexaClient::checkInitStatus() { return impl_->checkInitStatus(); }

}  // namespace vexa
