// Implementation of VexaClient: initialisation, registration and the request
// helpers every operation uses.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "api/src/ApiConfigParser.h"
#include "api/src/Dispatcher2.h"
#include "api/src/ErrorCodeMap.h"
#include "api/src/InferTaskBuilder.h"
#include "api/src/VexaRequest.h"
#include "api/src/VexaResponse.h"
#include "protocol/vexa_message.pb.h"
#include "utils/ThreadAnnotations.h"
#include "vexa/VexaClient.h"
#include "vexa/VexaGraph.h"
#include "vexa/VexaInferData.h"
#include "vexa/VexaQuery.h"

namespace vexa {

class VexaGraphImpl;

// api_settings.max_cache_task as read by the latest client initialisation:
// bounds the process's asynchronous tasks and sizes new dispatchers' event
// pools. Written by init, read by any thread.
extern std::atomic<long> gMaxCacheTaskNum;

// Constructed and destroyed by VexaClient. Every operation but
// checkInitStatus returns -9 while not initialised; operations test the
// dispatcher first and return -2 when it is dead. A client inherited by a
// forked child is dead there (cancelTask included); the parent's client is
// unaffected.
//
// Threads: operations may run on several application threads at once (the
// sequence number is atomic, the graph list has its own lock, the dispatcher
// serialises the socket); construction and destruction must not overlap
// with them.
class VexaClientImpl {
public:
    // An empty name becomes "Unnamed"; runs init() and keeps its result.
    VexaClientImpl(std::string name, std::map<std::string, std::string> config);
    // From its first step every operation returns -2. Unregisters (result
    // ignored; nothing sent when never initialised), stops the dispatcher
    // (its threads; each task still outstanding calls back with the
    // lost-connection status) and only then frees it, drops the graph list
    // without unloading. May run in a completion callback of this
    // client (see Dispatcher2's destructor). In a process forked after init
    // it sends and joins nothing: it only closes that process's copies of the
    // descriptors.
    ~VexaClientImpl();

    VexaClientImpl(const VexaClientImpl&) = delete;
    VexaClientImpl& operator=(const VexaClientImpl&) = delete;

    // Configuration, service start, name check, log prefix, dispatcher,
    // registration. 0, or the status of the failing step.
    int init();
    int checkInitStatus() const { return initStatus_; }
    bool isInitialized() const { return initialized_.load(); }

    // Public statuses (folded). registerClient: -2 when no answer came.
    int registerClient();
    // -9 without sending when not initialised; otherwise sends once and
    // leaves the client not initialised, so a second call sends nothing and
    // later operations return -9. -2 when no answer came.
    int unregisterClient();

    // Graph loading and inference: the public VexaClient operations, with
    // the same arguments, codes and ownership (see vexa/VexaClient.h).
    int loadGraph(std::shared_ptr<VexaGraph>& graph, const std::string& name, const std::string& path,
                  const std::map<std::string, std::string>& config);
    int loadGraph(std::shared_ptr<VexaGraph>& graph, const std::string& name, const void* data, unsigned long size,
                  const std::map<std::string, std::string>& config);
    int unloadGraph(std::shared_ptr<VexaGraph> graph, const std::map<std::string, std::string>& config)
        EXCLUDES(graphListMutex_);
    int inferTaskSync(std::shared_ptr<VexaGraph> graph, std::shared_ptr<VexaInferData> data, unsigned long* taskId);
    int inferTaskAsync(std::shared_ptr<VexaGraph> graph, std::shared_ptr<VexaInferData> data, unsigned long* taskId);
    int waitTask(unsigned long taskId, long timeout);
    int cancelTask(unsigned long taskId);

    // Device, group and query operations (see vexa/VexaClient.h). A reset
    // with `resetAll` 1 (or device id 0xDEAD) resets every device.
    int resetDevice(unsigned int deviceId, unsigned char resetAll);
    int groupDevice(const GroupDeviceParams& params);
    int ungroupDevice(const std::string& groupTag);
    int query(QueryType type, VexaQuery* result);
    // Appends a query-status answer to `result`; nothing unless `response`
    // is a query-status response.
    void extractQueryResult(const VexaMsgRspBase* response, VexaQuery* result);

    // Whether this client's loaded-graph list holds this very object.
    bool verifyGraphHandle(const std::shared_ptr<VexaGraph>& graph) EXCLUDES(graphListMutex_);

    // A new request of class R (VexaRequest or VexaTask) for `type` with the
    // next sequence number and the need-response flag; the caller fills the
    // header's client id and the message member.
    template <class R>
    std::shared_ptr<R> createReq(VexaMsgType type, bool needResponse) {
        return std::make_shared<R>(type, nextReqSeqNo_.fetch_add(1), needResponse);
    }

    // Sends and waits for the response: the response, or empty when the
    // dispatcher is dead, on time-out or on a lost connection. A request
    // left without a response is withdrawn from the connection before this
    // returns, so its caller may free what it points at.
    std::shared_ptr<VexaResponse> emit(std::shared_ptr<VexaRequest> request);

    unsigned long getClientId() const { return clientId_; }
    const std::string& getName() const { return name_; }
    int getTimeout() const { return timeoutSeconds_; }
    // Null before init created it.
    Dispatcher2* getDispatcher() const { return dispatcher_.get(); }

protected:
    // Initialisation up to the service start: installation directory,
    // configuration file, log mask and settings. 0, -2 or -1.
    int loadConfiguration();

    // Device, group and query helpers. The request of `type` for this
    // client, or null (with an error line naming `what`) when it cannot be
    // built.
    std::shared_ptr<VexaRequest> buildRequest(VexaMsgType type, const char* what);
    // Emits and folds the answer's code; -2 with `failureLine` and the
    // request's description when no answer came.
    int emitAndFold(const std::shared_ptr<VexaRequest>& request, const char* failureLine,
                    std::shared_ptr<VexaResponse>* answer = nullptr);

    // Loaded-graph list, by object identity, under graphListMutex_.
    void insertGraphHandle(std::shared_ptr<VexaGraph> graph) EXCLUDES(graphListMutex_);
    // Removes the first entry holding `graph`; whether there was one.
    bool removeGraphHandle(const std::shared_ptr<VexaGraph>& graph) EXCLUDES(graphListMutex_);
    // Loading one graph again gives another handle with the same id, and the
    // service holds the graph once for this client: only the unload of the
    // last such handle may release it.
    enum class HandleUse { Unknown, Shared, Last };
    // Unknown: `graph` is not listed. Shared: other handles have its id; it
    // has been taken out. Last: no other handle has its id; it stays listed.
    HandleUse releaseSharedGraphHandle(const std::shared_ptr<VexaGraph>& graph) EXCLUDES(graphListMutex_);

    // The common part of both loads, once `graph` holds the bytes.
    int loadGraphImpl(std::shared_ptr<VexaGraph>& graph, const std::map<std::string, std::string>& config)
        EXCLUDES(graphListMutex_);
    // Inference cores after the null checks of the public forms.
    int inferTaskSyncImpl(const std::shared_ptr<VexaGraph>& graph, const std::shared_ptr<VexaInferData>& data);
    int inferTaskAsyncImpl(const std::shared_ptr<VexaGraph>& graph, const std::shared_ptr<VexaInferData>& data);
    // The checks of the public inference forms (null arguments, a handle
    // unloaded already), logged; false for -4.
    static bool checkInferArguments(const std::shared_ptr<VexaGraph>& graph,
                                    const std::shared_ptr<VexaInferData>& data);
    // Input and output blobs at least as large as the graph's buffers; 0,
    // or -1 with an "Error: " text naming both sizes in *error.
    static int checkBufferSizes(const VexaGraph& graph, const InferBuffers& buffers, std::string* error);
    // Checks the inference data, then builds its task (taking a sequence
    // number). Empty, with the status in *status, when refused.
    std::shared_ptr<VexaTask> buildInferTask(const std::shared_ptr<VexaGraph>& graph,
                                             const std::shared_ptr<VexaInferData>& data, bool async, int* status);
    // Takes a task the service refused out of the dispatcher, without callback.
    void dropRefusedTask(const std::shared_ptr<VexaTask>& task);
    static void storeLoadAnswer(VexaGraphImpl* graph, const VexaMsgRspCreateGraph& answer);
    // Why the service refused a graph of `size` bytes with `code` and
    // `answer`, for its error line. A graph refused for want of a device
    // (-5, -122, -123) is told apart by a device query, on this refusal
    // alone: no accelerator present at all, or measured against the largest
    // device's memory.
    std::string graphRefusalReason(int code, unsigned long size, const VexaMsgRspCreateGraph& answer);
    // What every public operation returns first: -2 once destruction has
    // begun (completion callbacks still run then), -9 when not initialised,
    // else 0.
    int entryStatus() const;
    bool isDispatcherAlive() const;
    // Used in a process forked after the dispatcher was created.
    bool isInherited() const;

    // Constant after init.
    std::string name_;
    const std::map<std::string, std::string> config_;
    ApiConfigParser configParser_;
    unsigned long clientId_ = 0;
    int initStatus_ = -9;
    // Read by completion callbacks while the destructor clears it.
    std::atomic<bool> initialized_{false};
    // Set first by the destructor.
    std::atomic<bool> closing_{false};
    int timeoutSeconds_ = 60;
    std::unique_ptr<Dispatcher2> dispatcher_;

    std::atomic<unsigned long> nextReqSeqNo_{0};

    Mutex graphListMutex_;
    std::list<std::shared_ptr<VexaGraph>> graphList_ GUARDED_BY(graphListMutex_);
};

}  // namespace vexa
