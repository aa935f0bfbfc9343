#include "api/src/VexaClientImpl.h"

#include <cstdio>

#include "api/src/ServiceStarter.h"
#include "protocol/src/vexa_protocol.h"
#include "utils/CommonHelper.h"
#include "utils/FileHelper.h"
#include "utils/Log.h"
#include "utils/Singleton.h"

namespace vexa {

std::atomic<long> gMaxCacheTaskNum{50};

namespace {

const char* const kApiVersion = "2.2";
const unsigned kApiMajorVersion = 2;
const size_t kMaxClientNameLength = 32;
const char* const kApiConfigFile = "/config/vexa_api.config";

// The client's process-level lines follow log_level.log_process alone.
const bool kProcessLog = true;

}  // namespace

VexaClientImpl::VexaClientImpl(std::string name, std::map<std::string, std::string> config)
    : name_(name.empty() ? "Unnamed" : std::move(name)), config_(std::move(config)) {
    initStatus_ = init();
}

VexaClientImpl::~VexaClientImpl() {
    unregisterClient();
    // Joins the connection's threads; their wake-ups need no answer from
    // the service, so a dead service does not hold this up.
    dispatcher_.reset();
    LOGI("Info: Vexa client unregistered.");
}

int VexaClientImpl::init() {
    initialized_ = false;
    int status = loadConfiguration();
    if (status != 0) {
        return status;
    }
    if (!Singleton<ServiceStarter>::instance()->bootService()) {
        LOGE("Error: Failed to boot service.\n");
        return -2;
    }
    // Checked after the start on purpose: a refused name still finds a
    // service running, as the next client will need it anyway.
    if (name_.size() > kMaxClientNameLength) {
        std::fprintf(stderr, "Error: invalid client name, client name should not longer than %zu\n",
                     kMaxClientNameLength);
        return -1;
    }
    Log::instance()->setPrefixAndSuffix("[" + name_ + "] ", "");
    LOGI("Vexa api version: %s", kApiVersion);

    LOGI("Info: Create Dispatcher2.");
    dispatcher_.reset(new Dispatcher2(name_, gMaxCacheTaskNum.load()));
    LOGI("Info: RegisterClient %s.", name_);
    status = registerClient();
    LOGI("Client Id: %s", clientId_);

    if (!CommonHelper::liftMaxOpenFileLimit()) {
        std::fputs("## Warning: failed to lift max fd open count limitation for vexadaemon.\n"
                   "##          This might lead to error (TOO MANY OPEN FILES) when there are too many\n"
                   "##          threads sending task in a very fast speed.\n",
                   stderr);
    }
    initialized_ = status == 0;
    return status;
}

// Steps 1 to 3 of the initialisation: installation directory, client
// configuration file, log mask and the settings the operations read.
int VexaClientImpl::loadConfiguration() {
    std::string installDir = CommonHelper::getVexaInstallDir();
    if (installDir.empty()) {
        std::fputs("## Error: Must specify VEXA_INSTALL_DIR env.\n", stderr);
        return -2;
    }
    std::string configPath = installDir + kApiConfigFile;
    if (!FileHelper::exist(configPath)) {
        std::fprintf(stderr, "## Error: Default config file %s cannot be found.\n", configPath.c_str());
        return -1;
    }
    configParser_.appendConfigFile(configPath, true);
    setLogLevel(getLogLevel(&configParser_));
    gMaxCacheTaskNum.store(configParser_.getMaxCacheTaskNum());
    timeoutSeconds_ = configParser_.getTimeout();
    nextReqSeqNo_.store(0);
    return 0;
}

int VexaClientImpl::registerClient() {
    std::shared_ptr<VexaRequest> request = createReq<VexaRequest>(VEXA_MESSAGE_REGISTER_REQ, true);
    VexaMsgReqRegister* message = request->getReq()->mutable_register_();
    message->set_client_name(name_);
    message->set_api_major_version(kApiMajorVersion);
    std::shared_ptr<VexaResponse> response = emit(request);
    if (!response) {
        LOGE("Error: emit registerClient [%s] failed.", name_);
        request->dump(true);
        return -2;
    }
    // Kept also when the service refused: it names the record it refused.
    clientId_ = response->getRsp()->base().client_id();
    return errorCodeMap(response->getReturnCode());
}

int VexaClientImpl::unregisterClient() {
    if (!initialized_) {
        return -9;
    }
    // Once only: the service closes the connection after its answer, and
    // every later operation must see a client that is no longer usable.
    initialized_ = false;
    std::shared_ptr<VexaRequest> request = createReq<VexaRequest>(VEXA_MESSAGE_UNREGISTER_REQ, true);
    request->getReq()->mutable_base()->set_client_id(clientId_);
    std::shared_ptr<VexaResponse> response = emit(request);
    if (!response) {
        LOGE("Error: emit unregisterClient [%s] failed.", name_);
        request->dump(true);
        return -2;
    }
    return errorCodeMap(response->getReturnCode());
}

std::shared_ptr<VexaResponse> VexaClientImpl::emit(std::shared_ptr<VexaRequest> request) {
    LOGP(kProcessLog, "[Client] Emit Request %s (ReqSeqNo: %ld).", request->getMessageTypeStr(),
         request->getReqSeqNo());
    if (!dispatcher_ || !dispatcher_->sendRequest(request)) {
        LOGE("Error: dispatcher send request failed");
        return nullptr;
    }
    LOGP(kProcessLog, "[Client] Wait for response for %s (ReqSeqNo: %ld).", request->getMessageTypeStr(),
         request->getReqSeqNo());
    std::shared_ptr<VexaResponse> response = request->waitResponse();
    if (!response) {
        // Given up: the connection must not write or deliver to it later,
        // as the caller frees what the request points at.
        dispatcher_->withdrawRequest(request);
    }
    return response;
}

// ---- Graph loading and inference ----

// Placeholders until the operations are built.
int VexaClientImpl::loadGraph(std::shared_ptr<VexaGraph>&, const std::string&, const std::string&,
                              const std::map<std::string, std::string>&) {
    return initialized_ ? -1 : -9;
}

int VexaClientImpl::loadGraph(std::shared_ptr<VexaGraph>&, const std::string&, const void*, unsigned long,
                              const std::map<std::string, std::string>&) {
    return initialized_ ? -1 : -9;
}

int VexaClientImpl::unloadGraph(std::shared_ptr<VexaGraph>, const std::map<std::string, std::string>&) {
    return initialized_ ? -1 : -9;
}

int VexaClientImpl::inferTaskSync(std::shared_ptr<VexaGraph>, std::shared_ptr<VexaInferData>, unsigned long*) {
    return initialized_ ? -1 : -9;
}

int VexaClientImpl::inferTaskAsync(std::shared_ptr<VexaGraph>, std::shared_ptr<VexaInferData>, unsigned long*) {
    return initialized_ ? -1 : -9;
}

int VexaClientImpl::waitTask(unsigned long, long) { return initialized_ ? -1 : -9; }

int VexaClientImpl::cancelTask(unsigned long) { return initialized_ ? 0 : -9; }

int VexaClientImpl::loadGraphImpl(std::shared_ptr<VexaGraph>&, const std::map<std::string, std::string>&) {
    return -1;
}

int VexaClientImpl::inferTaskSyncImpl(const std::shared_ptr<VexaGraph>&, const std::shared_ptr<VexaInferData>&) {
    return -1;
}

int VexaClientImpl::inferTaskAsyncImpl(const std::shared_ptr<VexaGraph>&, const std::shared_ptr<VexaInferData>&) {
    return -1;
}

void VexaClientImpl::insertGraphHandle(std::shared_ptr<VexaGraph> graph) {
    MutexLock lock(graphListMutex_);
    graphList_.push_back(std::move(graph));
}

bool VexaClientImpl::verifyGraphHandle(const std::shared_ptr<VexaGraph>& graph) {
    MutexLock lock(graphListMutex_);
    for (const auto& entry : graphList_) {
        if (entry == graph) {
            return true;
        }
    }
    return false;
}

bool VexaClientImpl::removeGraphHandle(const std::shared_ptr<VexaGraph>& graph) {
    MutexLock lock(graphListMutex_);
    for (auto it = graphList_.begin(); it != graphList_.end(); ++it) {
        if (*it == graph) {
            graphList_.erase(it);
            return true;
        }
    }
    return false;
}





// ---- Device, group and query operations ----

// Their bodies are in VexaClientDevice.cpp.

}  // namespace vexa
