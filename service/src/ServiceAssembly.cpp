/*
 * Builds each service component once, as a function-local static, from a collaborator table filled
 * here. Most table members are lambdas that call a ServiceAssembly accessor only when they run, so
 * filling a table builds nothing. The few direct accessor calls while a table is filled (the info
 * printer, and the task manager in the device table) build those components first. Calls then
 * travel between components only through these lambdas. The file also reads graph files with the
 * peer's rights, forwards graph-info queries to the device layer, and registers a listener that
 * trims staging memory on each print interval.
 */
#include "service/src/ServiceAssembly.h"

#include <memory>
#include <string>
#include <utility>

#include "protocol/VexaError.h"
#include "protocol/src/vexa_protocol.h"
#include "service/src/ClientManager.h"
#include "service/src/DeviceManagerCreator.h"
#include "service/src/GraphFile.h"
#include "service/src/GraphManager.h"
#include "service/src/InfoPrinter.h"
#include "service/src/MemoryInspector.h"
#include "service/src/MessageDispatcher.h"
#include "service/src/ResultDispatcher.h"
#include "service/src/StagingBuffers.h"
#include "service/src/TaskManager.h"
#include "service/src/VexaClient.h"
#include "service/src/VexaDeviceBase.h"
#include "service/src/VexaGraph.h"
#include "utils/ConnectionBase.h"
#include "utils/Log.h"
#include "utils/PeerCredentials.h"

namespace vexa {

namespace {

// Reads a graph file with the rights of the peer on `connection`.
int readGraphFileOfPeer(const std::string& path, int connection, std::shared_ptr<unsigned char>& bytes,
                        uint64_t& size) {
    // `pinned` holds the connection found by id while its native handle is read. A connection that
    // is gone and a peer whose credentials cannot be read both give the same invalid-path code,
    // before any file is opened.
    PeerCredentials peer;
    IPC::ConnectionPtr pinned = IPC::ConnectionBase::findConnectionById(connection);
    if (pinned == nullptr || !peerCredentialsOf(pinned->nativeHandle(), peer)) {
        LOGE("Error: no credentials of the peer on socket %d", connection);
        return static_cast<int>(VEXA_ERROR_INVALID_GRAPH_PATH);
    }
    // The read is capped at the largest request frame, so a graph file bigger than one frame is
    // refused by readPeerGraphFile with its own code.
    return readPeerGraphFile(path, peer, static_cast<uint64_t>(kVexaMaxRequestFrameBytes), bytes, size);
}

// `part` is passed through unchecked as a VexaGraphInfo. `size` is written only when the device
// call returns 0; on any other code the caller's value stays as it was.
int graphInfoOf(const VexaGraph& graph, int part, uint64_t& size) {
    size_t out = 0;
    int rc = VexaDeviceBase::getGraphInfo(reinterpret_cast<const char*>(graph.getData()), graph.getDataSize(),
                                          static_cast<VexaGraphInfo>(part), out);
    if (rc == 0) {
        size = out;
    }
    return rc;
}

// Every part is a lambda, so building the printer builds no other component; each target is
// reached only when the printer asks for that part. Only packMemory takes a raw package and
// updates it in the call; every other part queues the work on its component.
InfoPrinter::Parts printerParts() {
    InfoPrinter::Parts p;
    p.answer = [](std::shared_ptr<VexaStatus> status, RequestPtr request) {
        ServiceAssembly::resultDispatcher()->enqueueSendQueryStatusResponse(std::move(status), std::move(request));
    };
    p.serviceFps = [](std::shared_ptr<VexaStatus> status) {
        ServiceAssembly::resultDispatcher()->enqueueQueryServiceFps(std::move(status));
    };
    p.devices = [](std::shared_ptr<VexaStatus> status) {
        ServiceAssembly::deviceManagerCreator()->enqueueQueryDeviceStatus(std::move(status));
    };
    p.graphs = [](std::shared_ptr<VexaStatus> status) {
        ServiceAssembly::graphManager()->enqueueQueryGraphStatus(std::move(status));
    };
    p.clients = [](std::shared_ptr<VexaStatus> status) {
        ServiceAssembly::clientManager()->enqueueQueryClientStatus(std::move(status));
    };
    p.packClients = [](std::shared_ptr<InfoPackage> package) {
        ServiceAssembly::clientManager()->enqueueUpdateInfoPackage(std::move(package));
    };
    p.packDevices = [](std::shared_ptr<InfoPackage> package) {
        ServiceAssembly::deviceManagerCreator()->enqueueUpdateInfoPackage(std::move(package));
    };
    p.packGraphs = [](std::shared_ptr<InfoPackage> package) {
        ServiceAssembly::graphManager()->enqueueUpdateInfoPackage(std::move(package));
    };
    p.packMemory = [](InfoPackage* package) { ServiceAssembly::memoryInspector()->updateInfoPackage(package); };
    return p;
}

DeviceManagerCreator::Collaborators deviceCollaborators() {
    DeviceManagerCreator::Collaborators c;
    // This direct call builds the info printer before the device-manager creator, which registers
    // with it.
    c.devices.printer = ServiceAssembly::infoPrinter();
    c.devices.loadDone = [](GraphPtr graph, int code) {
        ServiceAssembly::graphManager()->enqueueNotifyLoadGraphDone(std::move(graph), code);
    };
    c.devices.unloadDone = [](GraphPtr graph) {
        ServiceAssembly::graphManager()->enqueueNotifyUnloadGraphDone(std::move(graph));
    };
    c.devices.failGraphTasks = [](GraphPtr graph, int code) {
        ServiceAssembly::taskManager()->enqueueFailGraphTasks(std::move(graph), code);
    };
    c.devices.restoreGraphTasks = [](GraphPtr graph) {
        ServiceAssembly::taskManager()->enqueueRestoreGraphTasks(std::move(graph));
    };
    // The task manager itself, not a lambda, is handed to the work threads, so building the
    // creator's collaborators builds the task manager first.
    c.devices.workThread.tasks = ServiceAssembly::taskManager();
    c.devices.workThread.answerReset = [](int code, RequestPtr request) {
        ServiceAssembly::resultDispatcher()->enqueueSendResetDeviceResponse(code, std::move(request));
    };
    // The registry's answer is used as it stands: true only for a running client.
    c.verifyClient = [](unsigned long clientId) { return ServiceAssembly::clientManager()->verifyClient(clientId); };
    c.getClient = [](unsigned long clientId) { return ServiceAssembly::clientManager()->getClientById(clientId); };
    c.failGroupTasks = [](std::string groupTag, int code) {
        ServiceAssembly::taskManager()->enqueueFailGroupTasks(std::move(groupTag), code);
    };
    c.answerGroup = [](int code, RequestPtr request) {
        ServiceAssembly::resultDispatcher()->enqueueSendGroupDeviceResponse(code, std::move(request));
    };
    c.answerUngroup = [](int code, RequestPtr request) {
        ServiceAssembly::resultDispatcher()->enqueueSendUngroupDeviceResponse(code, std::move(request));
    };
    return c;
}

ClientManager::Collaborators clientCollaborators() {
    ClientManager::Collaborators c;
    c.printer = ServiceAssembly::infoPrinter();
    c.answerRegister = [](unsigned long clientId, int code, RequestPtr request) {
        ServiceAssembly::resultDispatcher()->enqueueSendRegisterResponse(clientId, code, std::move(request));
    };
    c.answerUnregister = [](unsigned long clientId, int code, RequestPtr request) {
        ServiceAssembly::resultDispatcher()->enqueueSendUnregisterResponse(clientId, code, std::move(request));
    };
    c.removeSender = [](unsigned long clientId) {
        ServiceAssembly::resultDispatcher()->enqueueRemoveDedicatedThreadPool(clientId);
    };
    // The graph manager is told before the task manager, and both calls only queue work.
    c.clientInDestroy = [](unsigned long clientId) {
        ServiceAssembly::graphManager()->enqueueNotifyClientInDestroy(clientId);
        ServiceAssembly::taskManager()->enqueueNotifyClientInDestroy(clientId);
    };
    return c;
}

GraphManager::Collaborators graphCollaborators() {
    GraphManager::Collaborators c;
    c.printer = ServiceAssembly::infoPrinter();
    c.verifyClient = [](unsigned long clientId) { return ServiceAssembly::clientManager()->verifyClient(clientId); };
    // A client that is no longer registered yields an empty name, not an error.
    c.clientName = [](unsigned long clientId) {
        std::shared_ptr<VexaClient> client = ServiceAssembly::clientManager()->getClientById(clientId);
        return client != nullptr ? client->getName() : std::string();
    };
    // Plain functions from this file, not lambdas: they reach no other component.
    c.readGraphFile = readGraphFileOfPeer;
    c.graphInfo = graphInfoOf;
    c.loadGraph = [](GraphPtr graph, GraphPlacementConfig config) {
        return ServiceAssembly::deviceManagerCreator()->enqueueLoadGraph(std::move(graph), std::move(config));
    };
    c.unloadGraph = [](GraphPtr graph, GraphPlacementConfig config) {
        return ServiceAssembly::deviceManagerCreator()->enqueueUnloadGraph(std::move(graph), std::move(config));
    };
    c.notifyGraphInDestroy = [](GraphPtr graph) {
        ServiceAssembly::taskManager()->enqueueNotifyGraphInDestroy(std::move(graph));
    };
    c.cancelClientTasksOnGraph = [](unsigned long clientId, unsigned long graphId) {
        ServiceAssembly::taskManager()->enqueueCancelClientTasksOnGraph(clientId, graphId);
    };
    c.answerCreate = [](GraphPtr graph, int code, RequestPtr request) {
        ServiceAssembly::resultDispatcher()->enqueueSendCreateGraphResponse(std::move(graph), code, std::move(request));
    };
    c.answerDestroy = [](int code, RequestPtr request) {
        ServiceAssembly::resultDispatcher()->enqueueSendDestroyGraphResponse(code, std::move(request));
    };
    // The sizes come in as uint64_t and go to a method that takes unsigned long.
    c.answerQuery = [](uint64_t outputSize, uint64_t auxSize, int code, RequestPtr request) {
        ServiceAssembly::resultDispatcher()->enqueueSendQueryBufferSizeResponse(outputSize, auxSize, code,
                                                                                std::move(request));
    };
    return c;
}

TaskManager::Collaborators taskCollaborators() {
    TaskManager::Collaborators c;
    c.getClient = [](unsigned long clientId) { return ServiceAssembly::clientManager()->getClientById(clientId); };
    c.getLoadedGraph = [](unsigned long graphId) {
        return ServiceAssembly::graphManager()->getLoadedGraphById(graphId);
    };
    // A task that failed to be created arrives here as null, and the dispatcher answers with task
    // id 0.
    c.answerCreate = [](TaskPtr task, int code, RequestPtr request) {
        ServiceAssembly::resultDispatcher()->enqueueSendCreateTaskResponse(std::move(task), code, std::move(request));
    };
    c.answerCancel = [](bool canceled, int code, RequestPtr request) {
        ServiceAssembly::resultDispatcher()->enqueueSendCancelTaskResponse(canceled, code, std::move(request));
    };
    c.sendTaskDone = [](TaskPtr task, int code) {
        ServiceAssembly::resultDispatcher()->enqueueSendTaskDoneResponse(std::move(task), code);
    };
    c.clientTasksDone = [](unsigned long clientId) {
        ServiceAssembly::clientManager()->enqueueNotifyAllTasksDone(clientId);
    };
    c.graphTasksDone = [](GraphPtr graph) {
        ServiceAssembly::graphManager()->enqueueNotifyAllTasksDone(std::move(graph));
    };
    return c;
}

TaskManager::Settings taskSettings() {
    // Starts from the service defaults and only adds the printer the scheduler reports to;
    // building these settings builds the info printer.
    TaskManager::Settings s = TaskManager::Settings::service();
    s.schedulerSettings.printer = ServiceAssembly::infoPrinter();
    return s;
}

ResultDispatcher::Collaborators resultCollaborators() {
    ResultDispatcher::Collaborators c;
    c.printer = ServiceAssembly::infoPrinter();
    c.verifyClient = [](unsigned long clientId) { return ServiceAssembly::clientManager()->verifyClient(clientId); };
    c.connectionOf = [](unsigned long clientId) {
        return ServiceAssembly::clientManager()->getSocketByClientId(clientId);
    };
    c.getClient = [](unsigned long clientId) { return ServiceAssembly::clientManager()->getClientById(clientId); };
    c.unregisterAnswered = [](unsigned long clientId) {
        ServiceAssembly::clientManager()->enqueueNotifyUnregRspSent(clientId);
    };
    // Runs on the result dispatcher's pools. It closes the client at once rather than queueing, as
    // the dispatcher's completions expect.
    c.closeConnection = [](int connection) { ServiceAssembly::clientManager()->closeClient(connection); };
    // Called directly because the dispatcher requires that neither task callback blocks;
    // enqueueDestroyTask only queues.
    c.taskDoneSent = [](unsigned long taskId) { ServiceAssembly::taskManager()->finishTaskLifeTrace(taskId); };
    c.destroyTask = [](std::shared_ptr<VexaTask> task) {
        ServiceAssembly::taskManager()->enqueueDestroyTask(std::move(task));
    };
    return c;
}

// Staging memory that graphs without work no longer need goes back to the
// system once per print interval (under the printer's lock; the trim takes
// only the staging lock).
class StagingTrimmer : public PrintInfoListener {
public:
    // The printer calls this on its periodic thread. Only the staging lock is taken here.
    void onPrintInfo() override { StagingBuffers::service().trim(); }
};

MessageDispatcher::Managers buildManagers() {
    MessageDispatcher::Managers m;
    m.devices = ServiceAssembly::deviceManagerCreator();
    m.clients = ServiceAssembly::clientManager();
    m.graphs = ServiceAssembly::graphManager();
    m.tasks = ServiceAssembly::taskManager();
    m.results = ServiceAssembly::resultDispatcher();
    m.printer = ServiceAssembly::infoPrinter();
    // A static trimmer, so the pointer the printer keeps stays valid after this function returns.
    static StagingTrimmer trimmer;
    m.printer->registerListener(&trimmer);
    // Called only to build the memory inspector during start-up; its pointer is not needed in the
    // managers.
    ServiceAssembly::memoryInspector();
    return m;
}

}  // namespace

InfoPrinter* ServiceAssembly::infoPrinter() {
    // Function-local statics are built on the first call, and concurrent first calls wait for it.
    // If the constructor throws, the next call tries again. Each is destroyed at exit in reverse
    // order of when its construction finished.
    static InfoPrinter printer(printerParts());
    return &printer;
}

DeviceManagerCreator* ServiceAssembly::deviceManagerCreator() {
    static DeviceManagerCreator creator(deviceCollaborators());
    return &creator;
}

ClientManager* ServiceAssembly::clientManager() {
    static ClientManager clients(clientCollaborators());
    return &clients;
}

GraphManager* ServiceAssembly::graphManager() {
    // The graph manager takes the service's default settings unchanged.
    static GraphManager graphs(graphCollaborators(), GraphManager::Settings::service());
    return &graphs;
}

TaskManager* ServiceAssembly::taskManager() {
    // The task-manager collaborators are built before its settings, as the arguments are written,
    // though C++ does not fix the order in which arguments are evaluated.
    static TaskManager tasks(taskCollaborators(), taskSettings());
    return &tasks;
}

ResultDispatcher* ServiceAssembly::resultDispatcher() {
    static ResultDispatcher results(resultCollaborators());
    return &results;
}

MemoryInspector* ServiceAssembly::memoryInspector() {
    static MemoryInspector inspector(infoPrinter());
    return &inspector;
}

MessageDispatcher* ServiceAssembly::messageDispatcher() {
    // The function itself is passed, not its result: the dispatcher calls it to build the other
    // components.
    static MessageDispatcher dispatcher(buildManagers);
    return &dispatcher;
}

}  // namespace vexa
