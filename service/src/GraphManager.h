// Registry of the graphs known to the service.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/src/GraphMsgInfo.h"
#include "service/src/PrintInfoListener.h"
#include "service/src/ServiceRequest.h"
#include "utils/ThreadPool.h"

namespace vexa {

template <class T>
class Singleton;
class VexaGraph;
class VexaStatus;
class InfoPackage;

// Process-wide, reached through Singleton<GraphManager>::instance().
//
// The enqueue calls move their arguments into a closure on the pool
// "GraphMgr" (1 worker, bound 100) and return at once (blocking only while
// that queue is full). The client id and the connection travel in `request`,
// which is moved on to the result dispatcher with the answer. A closure
// dropped by a stopped pool frees the request and the graph bytes.
//
// Present state: no graph is ever created. A create request is answered -110,
// destroy and buffer-size queries -111; each answers -109 first when the
// client is not a running client.
class GraphManager : public PrintInfoListener {
public:
    void enqueueCreateGraph(GraphMsgInfo info, RequestPtr request);
    void enqueueDestroyGraph(unsigned long graphId, std::string deviceTag, RequestPtr request);
    void enqueueQueryBufferSize(unsigned long graphId, RequestPtr request);
    void enqueueNotifyLoadGraphDone(VexaGraph* graph, int code);
    void enqueueNotifyUnloadGraphDone(VexaGraph* graph);
    void enqueueNotifyAllTasksDone(VexaGraph* graph);
    void enqueueNotifyClientInDestroy(unsigned long clientId);
    // Status and snapshot parts; each reports done to the info printer.
    void enqueueQueryGraphStatus(std::shared_ptr<VexaStatus> status);
    void enqueueUpdateInfoPackage(InfoPackage* package);

    // Caller's thread: the graph registered under graphId, or null.
    VexaGraph* getGraphById(unsigned long graphId);
    // Shutdown, after every client was removed: frees every graph and waits.
    void removeAllGraphs();
    void onPrintInfo() override;

    ~GraphManager() override;
    GraphManager(const GraphManager&) = delete;
    GraphManager& operator=(const GraphManager&) = delete;

private:
    friend class Singleton<GraphManager>;
    GraphManager();

    void post(ThreadPool::Task work);
    void createGraph(const GraphMsgInfo& info, RequestPtr request);
    // The code for a request naming a graph that is not registered: -109 for a
    // client that is not running, else -111; logs the reason.
    static int missingGraphCode(unsigned long clientId, unsigned long graphId);
    void destroyGraph(unsigned long graphId, const std::string& deviceTag, RequestPtr request);
    void queryBufferSize(unsigned long graphId, RequestPtr request);

    bool debugProcess_ = false;
    std::unique_ptr<ThreadPool> pool_;
};

}  // namespace vexa
