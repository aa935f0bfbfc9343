#include "service/src/DeviceManagerCreator.h"

#include "service/src/ClientManager.h"
#include "service/src/InfoPrinter.h"
#include "utils/Log.h"
#include "service/src/ResultDispatcher.h"
#include "utils/ThreadPool.h"
#include "protocol/VexaError.h"
#include "service/src/VexaStatus.h"
#include "protocol/vexa_message.pb.h"

namespace vexa {

DeviceManagerCreator::DeviceManagerCreator() { pool_.reset(new ThreadPool("ThreadPool", 3, 20)); }

DeviceManagerCreator::~DeviceManagerCreator() { pool_.reset(); }

void DeviceManagerCreator::post(ThreadPool::Task work) {
    pool_->enqueueOrDrop(std::move(work));
}

void DeviceManagerCreator::enqueueResetDevice(unsigned deviceId, bool resetAll, RequestPtr request) {
    unsigned long clientId = request ? request->clientId : 0;
    int code = VEXA_ERROR_NONE;
    if (!Singleton<ClientManager>::instance()->verifyClient(clientId)) {
        LOGE("Error: invalid clientId(%lu)", clientId);
        code = VEXA_ERROR_INVALID_CLIENT;
    } else if (!resetAll) {
        LOGE("Error: cannot find device manager with deviceId(%d)", deviceId);
        code = VEXA_ERROR_DEVICE_NOT_FOUND;
    }
    Singleton<ResultDispatcher>::instance()->enqueueSendResetDeviceResponse(code, std::move(request));
}

void DeviceManagerCreator::enqueueGroupDevice(GroupDeviceInfo info, RequestPtr request) {
    unsigned long clientId = request ? request->clientId : 0;
    (void)info;  // no device is held back yet, so no group can be made
    int code = VEXA_ERROR_NOT_ENOUGH_DEVICE;
    if (Singleton<ClientManager>::instance()->getClientById(clientId) == nullptr) {
        LOGE("Error: invalid clientId(%lu)", clientId);
        code = VEXA_ERROR_INVALID_CLIENT;
    } else {
        LOGE("Error: not enough device to create vm deviceManager");
    }
    Singleton<ResultDispatcher>::instance()->enqueueSendGroupDeviceResponse(code, std::move(request));
}

void DeviceManagerCreator::enqueueUngroupDevice(std::string groupTag, RequestPtr request) {
    unsigned long clientId = request ? request->clientId : 0;
    int code = VEXA_ERROR_INVALID_GROUP_TAG;
    if (Singleton<ClientManager>::instance()->getClientById(clientId) == nullptr) {
        LOGE("Error: invalid clientId(%lu)", clientId);
        code = VEXA_ERROR_INVALID_CLIENT;
    } else {
        LOGE("Error: cannot find deviceManager with groupTag(%s)", groupTag);
    }
    Singleton<ResultDispatcher>::instance()->enqueueSendUngroupDeviceResponse(code, std::move(request));
}

void DeviceManagerCreator::enqueueQueryDeviceStatus(std::shared_ptr<VexaStatus> status) {
    post([status] { Singleton<InfoPrinter>::instance()->enqueueQueryStatusDone(status, "DeviceManagerCreator"); });
}

void DeviceManagerCreator::enqueueUpdateInfoPackage(InfoPackage* package) {
    post([package] {
        package->clear_devices();
        Singleton<InfoPrinter>::instance()->enqueueUpdateInfoPackageDone("DeviceManagerCreator");
    });
}

}  // namespace vexa
