// Registry of the graphs known to the service: creates, shares, loads and
// frees every VexaGraph.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "service/src/GraphMsgInfo.h"
#include "service/src/PrintInfoListener.h"
#include "service/src/ServiceRequest.h"
#include "service/src/VexaGraph.h"
#include "utils/ThreadAnnotations.h"
#include "utils/ThreadPool.h"

namespace vexa {

class InfoPrinter;
class VexaStatus;
class InfoPackage;

using GraphPtr = std::shared_ptr<VexaGraph>;

// One per service, built by the service assembly; tests build their own with
// other collaborators.
//
// The enqueue calls move their arguments into a closure on the pool
// "GraphMgr" (1 worker, bound 100) and return at once (blocking only while
// that queue is full; a call made from the manager's own worker never waits
// and queues behind what is there). The load, unload and
// all-tasks-done notices never block, full queue or not, so the device side
// and the task manager can always report. The client id and the
// connection travel in `request`, which is moved on to the result dispatcher
// with the answer; a closure dropped by a stopped pool frees it.
//
// Graphs are identified by their bytes (looked up by their hash), group tag,
// graph tag, stream id and subclass, plus the device tag under bind-device
// and the name under the "name" identity; equal requests share one record.
// Answers:
// create: 0 with the graph once its load is done, -109 client not running,
// -110 bad path, -111 priority update without a graph, -112 no data or bad
// format, -125 graph limit, the code of the load that answers it, or -111
// when the graph's deallocation starts before that load's result (or the
// device tag it asked for is dropped before its load was sent). A request
// that adds a device tag or updates the priority is answered by a load of
// its own; the others by the shared load of the graph (or at once once it is
// loaded); destroy: 0, -109,
// -111 unknown id, -131 neither a claim nor the named device tag (nothing
// changes); buffer size: sizes and 0, or -109, -111. A destroy without a
// device tag drops the client's device tags along with its claim. A create
// answered with a failure leaves no claim, name or tag behind; a graph goes
// only with its last claim, tagged or not, and a tag released takes the graph
// only off the devices of that tag.
// A record is freed once its deallocation started, the device side reported
// its unload and every load it was sent, the task manager reported all its
// tasks done, and no device caches it.
class GraphManager : public PrintInfoListener {
public:
    // What the manager needs from the rest of the service; the service
    // assembly fills every member with the real components, tests plug in
    // their own.
    struct Collaborators {
        // Status and snapshot parts report here, and the manager's prints
        // register here when they are on; none when null. Must outlive the
        // manager.
        InfoPrinter* printer = nullptr;
        std::function<bool(unsigned long clientId)> verifyClient;
        // The name of a running client, empty when none (snapshot only; no
        // names when unset).
        std::function<std::string(unsigned long clientId)> clientName;
        // Reads a graph file named by the peer on `connection`: 0 with the
        // bytes, else -110 (missing, not a regular file, too large, or not
        // readable by the peer's user).
        std::function<int(const std::string& path, int connection, std::shared_ptr<unsigned char>& bytes,
                          uint64_t& size)>
            readGraphFile;
        // One buffer size of a graph (part 0..4): 0 with `size`, else non-zero.
        std::function<int(const VexaGraph& graph, int part, uint64_t& size)> graphInfo;
        // The identity hash of a graph's bytes; calculateBufferHash when unset.
        std::function<std::string(const unsigned char* bytes, uint64_t size)> hashBytes;
        // The device side; false when it refused (a refused load has been
        // reported through enqueueNotifyLoadGraphDone already).
        std::function<bool(GraphPtr graph, GraphPlacementConfig config)> loadGraph;
        std::function<bool(GraphPtr graph, GraphPlacementConfig config)> unloadGraph;
        // Task manager: cancel every task of the graph and report all tasks
        // done; cancel one client's tasks on one graph.
        std::function<void(GraphPtr graph)> notifyGraphInDestroy;
        std::function<void(unsigned long clientId, unsigned long graphId)> cancelClientTasksOnGraph;
        std::function<void(GraphPtr graph, int code, RequestPtr request)> answerCreate;
        std::function<void(int code, RequestPtr request)> answerDestroy;
        std::function<void(uint64_t outputSize, uint64_t auxSize, int code, RequestPtr request)> answerQuery;
    };

    struct Settings {
        int maxGraphNumber = 0;  // 0 or less: no limit
        std::string graphIdentity = "hash";
        bool processLog = false;
        // Periodic prints: the rate line and the snapshot table.
        bool printGraphFps = false;
        bool snapshot = false;
        // Bound of the wait in removeAllGraphs.
        long removeAllTimeoutMs = 10000;

        // From the service settings.
        static Settings service();
    };

    GraphManager(Collaborators collaborators, Settings settings);

    void enqueueCreateGraph(GraphMsgInfo info, RequestPtr request);
    void enqueueDestroyGraph(unsigned long graphId, std::string deviceTag, RequestPtr request);
    void enqueueQueryBufferSize(unsigned long graphId, RequestPtr request);
    // Device side: one report for each load it accepted, and one unload
    // report for each unload it accepted.
    void enqueueNotifyLoadGraphDone(GraphPtr graph, int code);
    void enqueueNotifyUnloadGraphDone(GraphPtr graph);
    // Task manager: none of the graph's tasks is left.
    void enqueueNotifyAllTasksDone(GraphPtr graph);
    // The client is going away: its claims and device tags are dropped.
    void enqueueNotifyClientInDestroy(unsigned long clientId);
    // Status and snapshot parts, over the loaded graphs in id order: the
    // status gets the first 64, the package all. Each reports done to the
    // info printer on every path, also when its closure is dropped.
    void enqueueQueryGraphStatus(std::shared_ptr<VexaStatus> status);
    void enqueueUpdateInfoPackage(std::shared_ptr<InfoPackage> package);

    // Caller's thread, under the manager's lock: the graph registered under
    // graphId, or null.
    GraphPtr getGraphById(unsigned long graphId) EXCLUDES(managerLock_);
    // The same, but only once its load has succeeded (tasks need a loaded
    // graph).
    GraphPtr getLoadedGraphById(unsigned long graphId) EXCLUDES(managerLock_);
    // Graphs counted against the limit.
    int getGraphNumber() EXCLUDES(managerLock_);
    // Shutdown, after every client was removed, on the caller's thread (never
    // the manager's worker): starts freeing every registered graph (their
    // waiting requesters get no answer) and waits until every graph being
    // freed is gone, at most removeAllTimeoutMs. False on time-out.
    bool removeAllGraphs() EXCLUDES(managerLock_);
    // Info printer's thread: the rate line and the snapshot table, each when
    // its switch is on.
    void onPrintInfo() override;

    // Waits until the pool has nothing left to run (tests).
    bool waitForIdle(long timeoutMs);

    ~GraphManager() override;
    GraphManager(const GraphManager&) = delete;
    GraphManager& operator=(const GraphManager&) = delete;

private:
    // Work to do once the manager's lock is released: calls into other
    // components never run under it.
    using Outbox = std::vector<ThreadPool::Task>;

    // One load of a graph for the device side, sent or waiting its turn, and
    // the requests it answers. A graph has at most one load on the device
    // side at a time: the device side's reports name only the graph, so each
    // report then belongs to the one load sent, and no request is answered
    // by another's load.
    struct PendingLoad {
        GraphPlacementConfig config;
        // Requests that add no device tag and no priority update share one
        // such load per bound device tag ("" unbound); once the graph is
        // loaded it is answered without going to the device side.
        bool joinable = false;
        std::string joinTag;
        bool sent = false;
        std::vector<RequestPtr> requesters;  // in arrival order
        // What the requests added to claims: taken back when this load fails.
        std::vector<VexaGraph::ClaimChange> claims;
    };
    struct Loading {
        GraphPtr graph;
        std::deque<PendingLoad> loads;  // only the front one may have been sent
    };
    struct Destroying {
        GraphPtr graph;
        bool tasksDone = false;
        bool unloadDone = false;
        bool counted = true;  // still counted against the limit
    };

    void post(ThreadPool::Task work);
    // Notices never wait for room on the pool's queue.
    void postNotice(ThreadPool::Task notice);
    static void flush(Outbox& outbox);

    void createGraph(GraphMsgInfo& info, RequestPtr request);
    int readGraph(GraphMsgInfo& info, const RequestPtr& request);
    void createLocked(const GraphMsgInfo& info, const std::string& hash, RequestPtr request, Outbox& out)
        REQUIRES(managerLock_);
    void joinExisting(const GraphPtr& graph, bool loaded, const GraphMsgInfo& info, RequestPtr request, Outbox& out)
        REQUIRES(managerLock_);
    void createNew(const GraphMsgInfo& info, const std::string& hash, RequestPtr request, Outbox& out)
        REQUIRES(managerLock_);
    // The first graph of `graphs` (loaded or loading) with the request's
    // identity, looked up by the hash of its bytes.
    template <typename Table>
    GraphPtr findGraph(const Table& graphs, const GraphMsgInfo& info, const std::string& hash) const
        REQUIRES(managerLock_);
    static const GraphPtr& graphOf(const GraphPtr& graph) { return graph; }
    static const GraphPtr& graphOf(const Loading& loading) { return loading.graph; }
    void forgetHash(const GraphPtr& graph) REQUIRES(managerLock_);
    bool sameIdentity(VexaGraph& graph, const GraphMsgInfo& info, const std::string& hash) const;
    int getGraphInfo(VexaGraph& graph);
    // Adds a request that needs no load of its own to the shared load of its
    // bound tag, queueing one when there is none.
    void joinLoad(const GraphPtr& graph, const GraphMsgInfo& info, VexaGraph::ClaimChange claim, RequestPtr request,
                  Outbox& out) REQUIRES(managerLock_);
    void queueLoad(const GraphPtr& graph, PendingLoad load, Outbox& out) REQUIRES(managerLock_);
    // Sends the graph's next load unless one is on the device side; answers
    // the loads that need no device work on the way. A graph never placed
    // goes once its queue is empty.
    void startNextLoad(const GraphPtr& graph, Outbox& out) REQUIRES(managerLock_);
    void dropQueuedLoads(unsigned long clientId, const GraphPtr& graph, const std::string& tag, Outbox& out)
        REQUIRES(managerLock_);
    // Answers the requests of a load the device side reported.
    void finishLoad(const GraphPtr& graph, PendingLoad& done, int code, Outbox& out) REQUIRES(managerLock_);
    // A graph whose every load so far failed, with none left to try, goes.
    void dropUnloaded(const GraphPtr& graph) REQUIRES(managerLock_);

    void destroyGraph(unsigned long clientId, unsigned long graphId, const std::string& deviceTag, RequestPtr request);
    int destroyByTag(unsigned long clientId, const GraphPtr& graph, const std::string& tag, Outbox& out)
        REQUIRES(managerLock_);
    // Drops one device tag the client holds; true when that was the last
    // claim held on the graph, which then starts its deallocation.
    bool releaseTag(unsigned long clientId, const GraphPtr& graph, const std::string& tag, Outbox& out)
        REQUIRES(managerLock_);
    int destroyClaim(unsigned long clientId, const GraphPtr& graph, bool& deallocated, Outbox& out)
        REQUIRES(managerLock_);
    void queryBufferSize(unsigned long graphId, RequestPtr request);
    void notifyLoadGraphDone(const GraphPtr& graph, int code);
    void notifyFreeingNotice(const GraphPtr& graph, bool unloadNotice);
    void notifyClientInDestroy(unsigned long clientId);
    void queryGraphStatus(VexaStatus& status) EXCLUDES(managerLock_);
    void updateInfoPackage(InfoPackage* package) EXCLUDES(managerLock_);

    // Takes the graph out of every registry table; its waiting requesters are
    // answered -111 unless `answerWaiting` is false (shutdown).
    void unregister(const GraphPtr& graph, bool answerWaiting, Outbox& out) REQUIRES(managerLock_);
    void notifyDeallocatedGraph(const GraphPtr& graph, Outbox& out) REQUIRES(managerLock_);
    void sendUnload(const GraphPtr& graph, GraphPlacementConfig config, Outbox& out) REQUIRES(managerLock_);
    void tryFree(unsigned long graphId) REQUIRES(managerLock_);
    // Starts the deallocation of a graph nobody claims any more; true then.
    bool releaseUnclaimed(const GraphPtr& graph, Outbox& out) REQUIRES(managerLock_);
    void answerCreate(GraphPtr graph, int code, RequestPtr request, Outbox& out);

    // Constant after construction.
    const Collaborators with_;
    const Settings settings_;
    const int maxGraphNumber_;

    Mutex managerLock_;
    std::condition_variable_any freedCondition_;
    int graphNumber_ GUARDED_BY(managerLock_) = 0;
    unsigned long nextGraphId_ GUARDED_BY(managerLock_) = 1;
    std::map<unsigned long, GraphPtr> graphsById_ GUARDED_BY(managerLock_);
    // The ids of graphsById_ by the hash of their bytes, ascending per hash.
    std::multimap<std::string, unsigned long> idsByHash_ GUARDED_BY(managerLock_);
    std::map<unsigned long, GraphPtr> loadedGraphs_ GUARDED_BY(managerLock_);
    std::map<unsigned long, Loading> loadingGraphs_ GUARDED_BY(managerLock_);
    std::map<unsigned long, Destroying> destroyingGraphs_ GUARDED_BY(managerLock_);
    // Loads sent to the device side and not yet reported, by graph id.
    std::map<unsigned long, int> loadsInFlight_ GUARDED_BY(managerLock_);
    // Graphs placed only on devices pinned to their device tags: when the
    // last tag goes, clients that hold them without one need them placed
    // anew.
    std::set<unsigned long> placedByTagOnly_ GUARDED_BY(managerLock_);

    std::unique_ptr<ThreadPool> pool_;
    // Set once by the constructor.
    bool registeredForPrints_ = false;
};

}  // namespace vexa
