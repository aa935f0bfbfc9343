// The service's record of one registered client (the client library has an
// unrelated class of the same name).
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "utils/ThreadAnnotations.h"

namespace vexa {

class FpsCounter;

// Shared: the registry holds it while the client is known, and each task
// holds it for its own life, so a task that outlives its client's removal
// still counts against a live object.
// Thread-safety: every member may be called from any thread, except the
// group-tag calls, which the device-manager creator serialises.
class VexaClient {
public:
    // A running record; reads the rate window and the per-client task limit
    // from the service settings.
    VexaClient(unsigned long id, const std::string& name, unsigned short apiMajor, unsigned short apiMinor, int socket);
    ~VexaClient();

    // Closes the client's connection (by id) once, unless setClosesSocket(false)
    // was called because another record took the connection over. The
    // registry calls it when it removes the record.
    void closeConnection();

    VexaClient(const VexaClient&) = delete;
    VexaClient& operator=(const VexaClient&) = delete;

    unsigned long getId() const { return id_; }
    const std::string& getName() const { return name_; }
    // The name as it may stand in a log line, made once.
    const std::string& getLogName() const { return logName_; }
    int getSocket() const { return socket_; }
    unsigned short getApiMajorVersion() const { return apiMajor_; }
    unsigned short getApiMinorVersion() const { return apiMinor_; }

    bool isRunning();
    void setRunningState(bool running);

    // True while the live task count is below the task limit.
    bool allowInferTask();
    void increaseTaskCount();
    // Also counts one event for the client's rate.
    void decreaseTaskCount();
    int getTaskCount();
    void increaseWaitingInferenceNum();
    void decreaseWaitingInferenceNum();
    unsigned long getInferenceTimes();
    long getWaitingInferenceNum();
    // Finished tasks per second within the rate window.
    float getFps();

    // Caller holds the device-manager creator's lock, which guards groupTags_.
    void addGroupTagLocked(std::string& tag);
    void removeGroupTagLocked(std::string& tag);

    // Whether closeConnection() closes the connection; set by the registry only.
    void setClosesSocket(bool closes) { closesSocket_ = closes; }

private:
    // Constant after construction.
    const unsigned long id_;
    const std::string name_;
    const std::string logName_;
    const int socket_;
    const unsigned short apiMajor_;
    const unsigned short apiMinor_;
    unsigned int taskLimit_;
    bool closesSocket_ = true;  // changed only under the registry's lock

    // Read by every lookup of the client, once per request and answer: a
    // flag of its own, not taken under mutex_.
    std::atomic<bool> running_{true};

    Mutex mutex_;
    unsigned long inferenceCount_ GUARDED_BY(mutex_) = 0;
    long waitingInferenceNum_ GUARDED_BY(mutex_) = 0;
    int taskCount_ GUARDED_BY(mutex_) = 0;

    // Has its own lock.
    std::unique_ptr<FpsCounter> fps_;

    // Under the device-manager creator's lock.
    std::set<std::string> groupTags_;
};

}  // namespace vexa
