#include "vexa/VexaClient.h"

#include "api/src/VexaClientImpl.h"

namespace vexa {

// Placeholder bodies: the contract is in the header.

VexaClient::VexaClient(const char* name, std::map<std::string, std::string> config)
    : VexaClient(std::string(name != nullptr ? name : "unnamed"), std::move(config)) {}

VexaClient::VexaClient(std::string name, std::map<std::string, std::string> config)
    : impl_(new VexaClientImpl(std::move(name), std::move(config))) {}

VexaClient::~VexaClient() { delete impl_; }

int VexaClient::checkInitStatus() { return impl_->checkInitStatus(); }

}  // namespace vexa
