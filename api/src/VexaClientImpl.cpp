#include "api/src/VexaClientImpl.h"

namespace vexa {

// Placeholder bodies: the contract is in the header.

std::atomic<long> gMaxCacheTaskNum{50};

VexaClientImpl::VexaClientImpl(std::string name, std::map<std::string, std::string> config)
    : name_(name.empty() ? "Unnamed" : std::move(name)), config_(std::move(config)) {
    initStatus_ = init();
}

VexaClientImpl::~VexaClientImpl() = default;

int VexaClientImpl::init() { return -9; }

int VexaClientImpl::registerClient() { return -9; }

int VexaClientImpl::unregisterClient() { return -9; }

std::shared_ptr<VexaResponse> VexaClientImpl::emit(std::shared_ptr<VexaRequest>) { return nullptr; }

}  // namespace vexa
