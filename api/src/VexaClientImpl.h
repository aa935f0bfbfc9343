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
#include "api/src/VexaRequest.h"
#include "api/src/VexaResponse.h"
#include "protocol/vexa_message.pb.h"
#include "utils/ThreadAnnotations.h"
#include "vexa/VexaClient.h"
#include "vexa/VexaGraph.h"
#include "vexa/VexaQuery.h"

namespace vexa {

// api_settings.max_cache_task as read by the latest client initialisation:
// bounds the process's asynchronous tasks and sizes new dispatchers' event
// pools. Written by init, read by any thread.
extern std::atomic<long> gMaxCacheTaskNum;

// Constructed and destroyed by VexaClient. Every operation but
// checkInitStatus returns -9 while not initialised; operations test the
// dispatcher first and return -2 when it is dead.
//
// Threads: operations may run on several application threads at once (the
// sequence number is atomic, the graph list has its own lock, the dispatcher
// serialises the socket); construction and destruction must not overlap
// with them.
class VexaClientImpl {
public:
    // An empty name becomes "Unnamed"; runs init() and keeps its result.
    VexaClientImpl(std::string name, std::map<std::string, std::string> config);
    // Unregisters (result ignored; nothing sent when never initialised),
    // deletes the dispatcher (stopping its threads), drops the graph list
    // without unloading.
    ~VexaClientImpl();

    VexaClientImpl(const VexaClientImpl&) = delete;
    VexaClientImpl& operator=(const VexaClientImpl&) = delete;

    // Configuration, service start, name check, log prefix, dispatcher,
    // registration. 0, or the status of the failing step.
    int init();
    int checkInitStatus() const { return initStatus_; }
    bool isInitialized() const { return initialized_; }

    // Public statuses (folded). registerClient: -2 when no answer came.
    int registerClient();
    // -9 without sending when not initialised; otherwise sends once and
    // leaves the client not initialised, so a second call sends nothing and
    // later operations return -9. -2 when no answer came.
    int unregisterClient();

    // A new request of class R (VexaRequest or VexaTask) for `type` with the
    // next sequence number and the need-response flag; the caller fills the
    // header's client id and the message member.
    template <class R>
    std::shared_ptr<R> createReq(VexaMsgType type, bool needResponse) {
        auto* message = new VexaMsgReqBase;
        message->mutable_base()->set_msg_type(type);
        message->set_req_seq_no(nextReqSeqNo_.fetch_add(1));
        message->set_need_response(needResponse);
        return std::make_shared<R>(message);
    }

    // Sends and waits for the response: the response, or empty when the
    // dispatcher is dead, on time-out or on a lost connection. A request
    // left without a response is withdrawn from the connection before this
    // returns, so its caller may free what it points at.
    std::shared_ptr<VexaResponse> emit(std::shared_ptr<VexaRequest> request);

    // Device, group and query operations (see VexaClient). Each returns -9
    // while not initialised and -2 when the connection is dead or no answer
    // came.
    int resetDevice(unsigned int deviceId, unsigned char resetAll);
    int groupDevice(const GroupDeviceParams& params);
    int ungroupDevice(const std::string& groupTag);
    int query(QueryType type, VexaQuery* result);
    // Appends a query-status answer to *result; anything else is ignored.
    void extractQueryResult(VexaMsgRspBase* response, VexaQuery* result);

    unsigned long getClientId() const { return clientId_; }
    const std::string& getName() const { return name_; }
    int getTimeout() const { return timeoutSeconds_; }
    // Null before init created it.
    Dispatcher2* getDispatcher() const { return dispatcher_.get(); }

protected:
    // Initialisation up to the service start: installation directory,
    // configuration file, log mask and settings. 0, -2 or -1.
    int loadConfiguration();
    // The request of `type` for this client, or null (with an error line
    // naming `what`) when it cannot be built.
    std::shared_ptr<VexaRequest> buildRequest(VexaMsgType type, const char* what);
    // Emits and folds the answer's code; -2 with `failureLine` and the
    // request's description when no answer came.
    int emitAndFold(const std::shared_ptr<VexaRequest>& request, const char* failureLine,
                    std::shared_ptr<VexaResponse>* answer = nullptr);
    bool isDispatcherAlive() const { return dispatcher_ && dispatcher_->isDispatcherAlive(); }

    // Constant after init.
    std::string name_;
    const std::map<std::string, std::string> config_;
    ApiConfigParser configParser_;
    unsigned long clientId_ = 0;
    int initStatus_ = -9;
    bool initialized_ = false;
    int timeoutSeconds_ = 60;
    std::unique_ptr<Dispatcher2> dispatcher_;

    std::atomic<unsigned long> nextReqSeqNo_{0};

    Mutex graphListMutex_;
    std::list<std::shared_ptr<VexaGraph>> graphList_ GUARDED_BY(graphListMutex_);
};

}  // namespace vexa
