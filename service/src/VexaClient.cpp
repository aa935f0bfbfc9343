/*
 * The service's record of one client: the constructor takes the per-client task limit and rate
 * window from the service settings, the task and waiting counters share one mutex, the running
 * flag is a separate atomic, and the connection is closed at most once. Each finished task
 * (decreaseTaskCount) also feeds the client's rate counter.
 */
#include "service/src/VexaClient.h"

#include <limits>

#include "utils/ConnectionBase.h"
#include "utils/FpsCounter.h"
#include "utils/Log.h"
#include "utils/StringHelper.h"
#include "service/src/ServiceConfigParser.h"

namespace vexa {

VexaClient::VexaClient(unsigned long id, const std::string& name, unsigned short apiMajor, unsigned short apiMinor,
                       int socket)
    : id_(id),
      name_(name),
      logName_(StringHelper::loggable(name)),
      socket_(socket),
      apiMajor_(apiMajor),
      apiMinor_(apiMinor) {
    ServiceConfigParser* config = Singleton<ServiceConfigParser>::instance();
    int limit = config->getClientMaxTaskNumber();
    // A setting of 0 or less means no limit: the limit becomes the largest unsigned value, so
    // allowInferTask refuses only at that many live tasks.
    taskLimit_ = limit > 0 ? static_cast<unsigned int>(limit) : std::numeric_limits<unsigned int>::max();
    fps_.reset(new FpsCounter("Client", name, "Fps"));
    fps_->setTimeWindow(config->getFpsBufferTimeLength());
}

VexaClient::~VexaClient() = default;

void VexaClient::closeConnection() {
    // Skips the close when the registry handed the connection to another record, or when there is
    // no valid socket.
    if (!closesSocket_ || socket_ < 0) {
        return;
    }
    // Cleared before closing, so a second call does nothing, even after a close that threw; a
    // failed close is never retried.
    closesSocket_ = false;
    try {
        IPC::ConnectionBase::close(socket_);
    } catch (const std::exception& e) {
        LOGE("Error: close socket %d failed: %s", socket_, e.what());
        return;
    }
    LOGD("socket %d closed", socket_);
}

bool VexaClient::isRunning() {
    return running_.load();
}

void VexaClient::setRunningState(bool running) {
    running_.store(running);
}

bool VexaClient::allowInferTask() {
    MutexLock lock(mutex_);
    // With a limit of 4, counts 0 to 3 allow a new task and 4 refuses it.
    return static_cast<unsigned int>(taskCount_) < taskLimit_;
}

void VexaClient::increaseTaskCount() {
    MutexLock lock(mutex_);
    ++taskCount_;
}

void VexaClient::decreaseTaskCount() {
    MutexLock lock(mutex_);
    --taskCount_;
    // Each task that leaves counts as one finished event for getFps.
    fps_->add();
}

int VexaClient::getTaskCount() {
    MutexLock lock(mutex_);
    return taskCount_;
}

void VexaClient::increaseWaitingInferenceNum() {
    MutexLock lock(mutex_);
    ++waitingInferenceNum_;
}

void VexaClient::decreaseWaitingInferenceNum() {
    MutexLock lock(mutex_);
    --waitingInferenceNum_;
}

unsigned long VexaClient::getInferenceTimes() {
    MutexLock lock(mutex_);
    return inferenceCount_;
}

long VexaClient::getWaitingInferenceNum() {
    MutexLock lock(mutex_);
    return waitingInferenceNum_;
}

float VexaClient::getFps() {
    return fps_->getFpsValue();
}

void VexaClient::addGroupTagLocked(std::string& tag) {
    groupTags_.insert(tag);
}

void VexaClient::removeGroupTagLocked(std::string& tag) {
    groupTags_.erase(tag);
}

}  // namespace vexa
