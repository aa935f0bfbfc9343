// Registry of the clients connected over the request socket.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "service/src/PrintInfoListener.h"
#include "service/src/ServiceRequest.h"
#include "utils/ThreadAnnotations.h"
#include "utils/ThreadPool.h"

namespace vexa {

class VexaClient;
class VexaStatus;
class InfoPackage;
class InfoPrinter;

// One per service, built by the service assembly. Owns every VexaClient
// record. Ids count up from 1 and are never reused.
//
// A record is running from registration until its client unregisters, its
// connection closes, another registration replaces it on the same
// connection, or the service removes all clients. From then on lookups no
// longer find it; it is deleted (closing its connection, unless a newer
// record uses that connection) once the task manager reported all its tasks
// done and, after an unregister, its unregister response has been sent.
//
// "Pool" calls queue a closure on "CltMgr" (1 worker, bound 100) and return
// at once; they may block only while that queue is full. The registry never
// queues work on another component while holding its lock. The lookups run on
// the caller's thread under the registry lock. Every call is thread-safe.
class ClientManager : public PrintInfoListener {
public:
    // Longest client name accepted, the client library's own limit. A longer
    // name would be kept, logged and listed in every status answer.
    static constexpr size_t kMaxClientNameLength = 32;

    // What the registry tells the rest of the service; the service assembly
    // fills every member. None is called under the registry lock.
    struct Collaborators {
        // Status and snapshot parts report here; it prints the registry's
        // lines when they are on. Must outlive the registry.
        InfoPrinter* printer = nullptr;
        // Result dispatcher: the register and unregister answers, and the
        // removal of a client's send pool once its record is deleted.
        std::function<void(unsigned long clientId, int code, RequestPtr request)> answerRegister;
        std::function<void(unsigned long clientId, int code, RequestPtr request)> answerUnregister;
        std::function<void(unsigned long clientId)> removeSender;
        // The graph and task managers: the client is going away.
        std::function<void(unsigned long clientId)> clientInDestroy;
    };

    // Reads the settings and starts the pool.
    explicit ClientManager(Collaborators with);

    // Pool. Creates a record for the connection `request->connection` and
    // answers its id through the result dispatcher, to which `request` moves
    // on; an empty name or one longer than kMaxClientNameLength is answered
    // -107 with client id 0 and makes no record. A running record already on
    // that connection is torn down as if its connection had closed. A
    // connection below 1 is refused at once: error line, the request is freed,
    // no answer.
    void enqueueRegisterClient(const std::string& name, unsigned short apiMajor, unsigned short apiMinor,
                               RequestPtr request);
    // Pool. Answers 0 and starts the teardown of the running client
    // `request->clientId`, or answers -109 (client id 0) when no running
    // client has it. The answer goes to the request's connection.
    void enqueueUnregisterClient(RequestPtr request);
    // Pool. The connection `socket` closed (or was dropped): starts the
    // teardown of the client registered on it, or closes the connection when
    // none is. Queued behind earlier registrations of the same connection, so
    // a registration that was still queued is torn down too. Never waits for
    // room: the result dispatcher calls it too.
    void closeClient(int socket);
    // Pool, but never waiting for room on a full queue. Notices of the
    // teardown handshake; ignored for a client that is not going away.
    void enqueueNotifyAllTasksDone(unsigned long clientId);
    void enqueueNotifyUnregRspSent(unsigned long clientId);
    // Shutdown: tears every record down; they leave as their tasks end.
    void removeAllClients();

    // Lookups: only running records count.
    // Shared, so the caller may keep it (a task does) past the record's removal.
    std::shared_ptr<VexaClient> getClientById(unsigned long clientId);
    bool verifyClient(unsigned long clientId);
    // The record's connection id, or -1.
    int getSocketByClientId(unsigned long clientId);
    // True when `clientId` is a running client registered on connection
    // `socket`: only then may a request from that connection act for it.
    bool isClientOnConnection(unsigned long clientId, int socket);
    // The running client registered on connection `socket`, or 0.
    unsigned long getClientIdOnConnection(int socket);
    // True while any record exists, running or going away.
    bool isActive();

    // Pool. Status and snapshot parts; each reports done to the info printer
    // on every path, also when its closure is dropped.
    void enqueueQueryClientStatus(std::shared_ptr<VexaStatus> status);
    void enqueueUpdateInfoPackage(std::shared_ptr<InfoPackage> package);
    // Info printer's periodic thread.
    void onPrintInfo() override;

    // Called (outside the registry lock, on the pool) each time the last
    // record has been removed. The message dispatcher installs it before the
    // first client can register and clears it (null) before it goes away;
    // clearing waits for a call in progress. The notifier must not call back
    // into the registry.
    void setZeroClientNotifier(std::function<void()> notifier);

    ~ClientManager() override;
    ClientManager(const ClientManager&) = delete;
    ClientManager& operator=(const ClientManager&) = delete;

private:
    struct Teardown {
        bool allTasksDone = false;
        bool unregRspSent = false;
    };
    enum class Notice { AllTasksDone, UnregRspSent };

    // Queues on the pool; a stopped pool (process exit) drops the work.
    void post(ThreadPool::Task work);
    void registerClient(const std::string& name, unsigned short apiMajor, unsigned short apiMinor, RequestPtr request);
    void unregisterClient(RequestPtr request);
    void closeClientOnPool(int socket);
    void handleNotice(unsigned long clientId, Notice notice);
    void queryClientStatus(VexaStatus& status);
    void updateInfoPackage(InfoPackage* package);

    // Marks the record leaving and opens its teardown entry; true when the
    // caller must send the in-destroy notices (after releasing the lock).
    bool beginTeardownLocked(VexaClient* client, bool unregRspSent) REQUIRES(mutex_);
    // Deletes the record; true when it was the last one.
    bool cleanClientLocked(unsigned long clientId) REQUIRES(mutex_);
    void notifyClientInDestroy(unsigned long clientId) EXCLUDES(mutex_);
    void afterRemoval(unsigned long clientId, bool wasLast) EXCLUDES(mutex_);
    VexaClient* findRunningLocked(unsigned long clientId) REQUIRES(mutex_);
    void printClientFps() REQUIRES(mutex_);
    void snapshot(const std::string& tag) REQUIRES(mutex_);

    // Constant after construction.
    const Collaborators with_;
    bool debugProcess_ = false;
    bool printFps_ = false;
    bool snapshotBase_ = false;

    Mutex mutex_;
    unsigned long nextClientId_ GUARDED_BY(mutex_) = 1;
    std::map<int, VexaClient*> socketMap_ GUARDED_BY(mutex_);
    std::map<unsigned long, std::shared_ptr<VexaClient>> idMap_ GUARDED_BY(mutex_);
    std::map<unsigned long, Teardown> teardown_ GUARDED_BY(mutex_);

    // Held while the notifier runs; never taken together with mutex_.
    Mutex notifierMutex_;
    std::function<void()> zeroClientNotifier_ GUARDED_BY(notifierMutex_);

    std::unique_ptr<ThreadPool> pool_;
};

}  // namespace vexa
