#include "service/src/GraphManager.h"

#include "service/src/ClientManager.h"
#include "service/src/InfoPrinter.h"
#include "utils/Log.h"
#include "service/src/ResultDispatcher.h"
#include "service/src/ServiceConfigParser.h"
#include "utils/ThreadPool.h"
#include "protocol/VexaError.h"
#include "service/src/VexaStatus.h"
#include "protocol/vexa_message.pb.h"

namespace vexa {

GraphManager::GraphManager() {
    debugProcess_ = Singleton<ServiceConfigParser>::instance()->isGraphManagerDebugProcessEnabled();
    pool_.reset(new ThreadPool("GraphMgr", 1, 100));
}

GraphManager::~GraphManager() { pool_.reset(); }

void GraphManager::post(ThreadPool::Task work) {
    pool_->enqueueOrDrop(std::move(work));
}

void GraphManager::enqueueCreateGraph(GraphMsgInfo info, RequestPtr request) {
    post([this, i = std::move(info), r = std::move(request)]() mutable { createGraph(i, std::move(r)); });
}

void GraphManager::enqueueDestroyGraph(unsigned long graphId, std::string deviceTag, RequestPtr request) {
    post([this, graphId, tag = std::move(deviceTag), r = std::move(request)]() mutable {
        destroyGraph(graphId, tag, std::move(r));
    });
}

void GraphManager::enqueueQueryBufferSize(unsigned long graphId, RequestPtr request) {
    post([this, graphId, r = std::move(request)]() mutable { queryBufferSize(graphId, std::move(r)); });
}

void GraphManager::enqueueNotifyLoadGraphDone(VexaGraph* graph, int code) {
    (void)graph;
    (void)code;
}

void GraphManager::enqueueNotifyUnloadGraphDone(VexaGraph* graph) { (void)graph; }

void GraphManager::enqueueNotifyAllTasksDone(VexaGraph* graph) { (void)graph; }

void GraphManager::enqueueNotifyClientInDestroy(unsigned long clientId) {
    LOGP(debugProcess_, "client(%lu) in destroy: no graph to release", clientId);
}

void GraphManager::enqueueQueryGraphStatus(std::shared_ptr<VexaStatus> status) {
    post([status] { Singleton<InfoPrinter>::instance()->enqueueQueryStatusDone(status, "GraphManager"); });
}

void GraphManager::enqueueUpdateInfoPackage(InfoPackage* package) {
    post([package] {
        package->clear_graphs();
        Singleton<InfoPrinter>::instance()->enqueueUpdateInfoPackageDone("GraphManager");
    });
}

VexaGraph* GraphManager::getGraphById(unsigned long graphId) {
    (void)graphId;
    return nullptr;
}

void GraphManager::removeAllGraphs() {}

void GraphManager::onPrintInfo() {}

void GraphManager::createGraph(const GraphMsgInfo& info, RequestPtr request) {
    unsigned long clientId = request ? request->clientId : 0;
    int code = VEXA_ERROR_INVALID_GRAPH_PATH;
    if (!Singleton<ClientManager>::instance()->verifyClient(clientId)) {
        LOGE("Error: invalid clientId(%lu)", clientId);
        code = VEXA_ERROR_INVALID_CLIENT;
    } else {
        LOGE("Error: cannot load graph(%s): no graph can be created", info.name);
    }
    Singleton<ResultDispatcher>::instance()->enqueueSendCreateGraphResponse(nullptr, code, std::move(request));
}

int GraphManager::missingGraphCode(unsigned long clientId, unsigned long graphId) {
    if (!Singleton<ClientManager>::instance()->verifyClient(clientId)) {
        LOGE("Error: invalid clientId(%lu)", clientId);
        return VEXA_ERROR_INVALID_CLIENT;
    }
    LOGE("Error: cannot find graph(%lu)", graphId);
    return VEXA_ERROR_INVALID_GRAPH;
}

void GraphManager::destroyGraph(unsigned long graphId, const std::string& deviceTag, RequestPtr request) {
    (void)deviceTag;
    unsigned long clientId = request ? request->clientId : 0;
    int code = missingGraphCode(clientId, graphId);
    if (request != nullptr) {
        Singleton<ResultDispatcher>::instance()->enqueueSendDestroyGraphResponse(code, std::move(request));
    }
}

void GraphManager::queryBufferSize(unsigned long graphId, RequestPtr request) {
    unsigned long clientId = request ? request->clientId : 0;
    int code = missingGraphCode(clientId, graphId);
    Singleton<ResultDispatcher>::instance()->enqueueSendQueryBufferSizeResponse(0, 0, code, std::move(request));
}

}  // namespace vexa
