/*
 * Keeps the service's record of one loaded graph: the constructors take its bytes from memory or a
 * file, hash them and derive the memory need, and the other methods keep claims, device sets,
 * rates and the pending state. Claims live in three client-keyed maps under graphLock_: names,
 * placed device tags and waiting tags. A load request goes through addClaim, then placeQueuedTag
 * when its load goes out, or withdrawClaim if it is refused. Request counts and inference times
 * feed getDevReqNum's device estimate, and each change to them calls noteDemandEvent, which bumps
 * the process-wide demandMoves_ at most once per watchDemand call.
 */
#include "service/src/VexaGraph.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <sstream>

#include "service/src/ServiceConfigParser.h"
#include "utils/BufferHash.h"
#include "utils/FileHelper.h"
#include "utils/Log.h"
#include "utils/Singleton.h"

namespace vexa {

namespace {

const char* const kLogName = "VexaGraph";

// Wraps a malloc-style buffer in Bytes with a std::free deleter, so the last holder of the file's
// bytes releases them.
VexaGraph::Bytes fromMalloc(char* bytes) {
    return VexaGraph::Bytes(reinterpret_cast<unsigned char*>(bytes), [](unsigned char* p) { std::free(p); });
}

}  // namespace

// Target of every public constructor: records the creating client's claim under `name` and gives
// both rate counters the configured time window.
VexaGraph::VexaGraph(unsigned long id, unsigned long clientId, const std::string& name, int expectDeviceNumber)
    : processLogEnabled_(Singleton<ServiceConfigParser>::instance()->isGraphMapperDebugProcessEnabled()),
      id_(id),
      name_(name),
      logName_(StringHelper::loggable(name)),
      expectDeviceNumber_(expectDeviceNumber),
      fpsIn_(kLogName, name, "FpsIn"),
      fpsOut_(kLogName, name, "FpsOut") {
    int window = Singleton<ServiceConfigParser>::instance()->getFpsBufferTimeLength();
    fpsIn_.setTimeWindow(window);
    fpsOut_.setTimeWindow(window);
    users_[clientId] = name;
}

VexaGraph::VexaGraph(unsigned long id, unsigned long clientId, Bytes data, uint64_t size, const std::string& name,
                     int expectDeviceNumber)
    : VexaGraph(id, clientId, name, expectDeviceNumber) {
    // A null `data` is hashed as zero bytes whatever `size` says, which matches the 0 that adopt
    // then stores.
    std::string hash = calculateBufferHash(reinterpret_cast<const char*>(data.get()), data != nullptr ? size : 0);
    adopt(std::move(data), size, std::move(hash));
}

VexaGraph::VexaGraph(unsigned long id, unsigned long clientId, Bytes data, uint64_t size, std::string hash,
                     const std::string& name, int expectDeviceNumber)
    : VexaGraph(id, clientId, name, expectDeviceNumber) {
    adopt(std::move(data), size, std::move(hash));
}

VexaGraph::VexaGraph(unsigned long id, unsigned long clientId, const std::string& path, const std::string& name,
                     int expectDeviceNumber)
    : VexaGraph(id, clientId, name, expectDeviceNumber) {
    path_ = path;
    unsigned long size = 0;
    char* bytes = FileHelper::readFile(path, &size);
    // A failed read may leave `size` set, so it is forced to 0 to keep the hash and dataSize_
    // describing the same empty buffer.
    if (bytes == nullptr) {
        size = 0;
    }
    std::string hash = calculateBufferHash(bytes, size);
    adopt(bytes != nullptr ? fromMalloc(bytes) : nullptr, size, std::move(hash));
}

void VexaGraph::adopt(Bytes data, uint64_t size, std::string hash) {
    data_ = std::move(data);
    // Null data always means size 0. The memory need is whole MiB rounded down: 5,242,880 bytes
    // gives 5, and anything under 1 MiB gives 0 until setMemReq replaces it.
    dataSize_ = data_ != nullptr ? size : 0;
    memReq_ = static_cast<uint32_t>(dataSize_ >> 20);
    hash_ = std::move(hash);
}

void VexaGraph::appendName(unsigned long clientId, const std::string& name) {
    MutexLock lock(graphLock_);
    users_[clientId] = name;
}

// Records enough in the returned change (the earlier name, if any, and the waiting tag) for
// withdrawClaim to undo exactly this request.
VexaGraph::ClaimChange VexaGraph::addClaim(unsigned long clientId, const std::string& name, const std::string& tag) {
    ClaimChange change;
    change.clientId = clientId;
    MutexLock lock(graphLock_);
    auto named = users_.find(clientId);
    if (named != users_.end()) {
        change.hadName = true;
        change.previousName = named->second;
    }
    users_[clientId] = name;
    if (!tag.empty()) {
        // A multiset, so two waiting requests with the same tag each hold one entry, and
        // unqueueTag removes only one of them.
        queuedTags_[clientId].insert(tag);
        change.queuedTag = tag;
    }
    return change;
}

namespace {

// Takes one wait of `tag` off the client's queued tags.
void unqueueTag(std::map<unsigned long, std::multiset<std::string>>& queued, unsigned long clientId,
                const std::string& tag) {
    // Removes just one copy of the tag, and drops the client's entry once it is empty, because
    // holdsClaim, isClaimed and removeDeviceTag test queuedTags_ by the presence of an entry.
    auto tags = queued.find(clientId);
    if (tag.empty() || tags == queued.end()) {
        return;
    }
    auto one = tags->second.find(tag);
    if (one != tags->second.end()) {
        tags->second.erase(one);
    }
    if (tags->second.empty()) {
        queued.erase(tags);
    }
}

}  // namespace

void VexaGraph::placeQueuedTag(ClaimChange& change) {
    if (change.queuedTag.empty()) {
        return;
    }
    MutexLock lock(graphLock_);
    unqueueTag(queuedTags_, change.clientId, change.queuedTag);
    // addedTag is set only when the tag was new to the client, so a withdraw never removes a tag
    // that an earlier request already placed.
    if (deviceTags_[change.clientId].insert(change.queuedTag).second) {
        change.addedTag = change.queuedTag;
    }
    // Clearing queuedTag makes a later withdrawClaim skip the unqueue it already did here.
    change.queuedTag.clear();
}

void VexaGraph::withdrawClaim(const ClaimChange& change) {
    MutexLock lock(graphLock_);
    unqueueTag(queuedTags_, change.clientId, change.queuedTag);
    auto tags = deviceTags_.find(change.clientId);
    if (!change.addedTag.empty() && tags != deviceTags_.end()) {
        tags->second.erase(change.addedTag);
        if (tags->second.empty()) {
            deviceTags_.erase(tags);
        }
    }
    // If the client's name was already removed, there is nothing to restore or erase.
    auto named = users_.find(change.clientId);
    if (named == users_.end()) {
        return;
    }
    if (change.hadName) {
        named->second = change.previousName;
    } else {
        users_.erase(named);
    }
}

bool VexaGraph::isClaimed() {
    MutexLock lock(graphLock_);
    if (!users_.empty() || !queuedTags_.empty()) {
        return true;
    }
    // deviceTags_ can hold empty entries (see removeDeviceTag), so an entry counts only when it
    // has a tag.
    for (const auto& entry : deviceTags_) {
        if (!entry.second.empty()) {
            return true;
        }
    }
    return false;
}

bool VexaGraph::removeUser(unsigned long clientId) {
    MutexLock lock(graphLock_);
    return users_.erase(clientId) > 0;
}

bool VexaGraph::isRunning() {
    MutexLock lock(graphLock_);
    return !users_.empty();
}

std::vector<unsigned long> VexaGraph::getUsers() {
    std::vector<unsigned long> ids;
    MutexLock lock(graphLock_);
    for (const auto& user : users_) {
        ids.push_back(user.first);
    }
    return ids;
}

bool VexaGraph::holdsClaim(unsigned long clientId) {
    MutexLock lock(graphLock_);
    if (users_.count(clientId) > 0 || queuedTags_.count(clientId) > 0) {
        return true;
    }
    auto tags = deviceTags_.find(clientId);
    return tags != deviceTags_.end() && !tags->second.empty();
}

bool VexaGraph::addDeviceTag(unsigned long clientId, const std::string& tag) {
    if (tag.empty()) {
        return false;
    }
    MutexLock lock(graphLock_);
    deviceTags_[clientId].insert(tag);
    return true;
}

void VexaGraph::removeDeviceTag(unsigned long clientId, const std::string& tag) {
    if (tag.empty()) {
        return;
    }
    MutexLock lock(graphLock_);
    // operator[] creates an entry for an unknown client; when the tag is absent the early return
    // leaves that empty entry behind.
    std::set<std::string>& tags = deviceTags_[clientId];
    if (tags.erase(tag) == 0) {
        return;
    }
    // Only the removal of the last placed tag can drop the name claim, and only when no tag of
    // that client is still waiting.
    if (tags.empty()) {
        deviceTags_.erase(clientId);
        // A tag still waiting for its load keeps the claim.
        if (queuedTags_.count(clientId) == 0) {
            users_.erase(clientId);
        }
    }
}

std::set<std::string> VexaGraph::getDeviceTag() {
    std::set<std::string> all;
    MutexLock lock(graphLock_);
    for (const auto& entry : deviceTags_) {
        all.insert(entry.second.begin(), entry.second.end());
    }
    return all;
}

std::set<std::string> VexaGraph::getDeviceTagByClient(unsigned long clientId) {
    MutexLock lock(graphLock_);
    auto found = deviceTags_.find(clientId);
    return found == deviceTags_.end() ? std::set<std::string>() : found->second;
}

std::set<std::string> VexaGraph::getQueuedTagsByClient(unsigned long clientId) {
    MutexLock lock(graphLock_);
    auto found = queuedTags_.find(clientId);
    return found == queuedTags_.end() ? std::set<std::string>()
                                      : std::set<std::string>(found->second.begin(), found->second.end());
}

// An empty entry counts here, unlike in isClaimed and holdsClaim.
bool VexaGraph::hasDeviceTag() {
    MutexLock lock(graphLock_);
    return !deviceTags_.empty();
}

bool VexaGraph::isNeededByClient(unsigned long clientId) {
    MutexLock lock(graphLock_);
    return deviceTags_.count(clientId) > 0 || queuedTags_.count(clientId) > 0;
}

bool VexaGraph::needUnloadFromDevice(const std::string& tag) {
    MutexLock lock(graphLock_);
    for (const auto& entry : deviceTags_) {
        if (entry.second.count(tag) > 0) {
            return false;
        }
    }
    return true;
}

void VexaGraph::appendRunningDevice(const std::string& device) {
    MutexLock lock(graphLock_);
    runningDevices_.insert(device);
}

void VexaGraph::appendCachedDevice(const std::string& device) {
    MutexLock lock(graphLock_);
    cachedDevices_.insert(device);
}

void VexaGraph::removeRunningDevice(const std::string& device) {
    MutexLock lock(graphLock_);
    runningDevices_.erase(device);
}

void VexaGraph::removeCachedDevice(const std::string& device) {
    MutexLock lock(graphLock_);
    cachedDevices_.erase(device);
}

size_t VexaGraph::getRunningDeviceNum() {
    MutexLock lock(graphLock_);
    return runningDevices_.size();
}

size_t VexaGraph::getCachedDeviceNum() {
    MutexLock lock(graphLock_);
    return cachedDevices_.size();
}

void VexaGraph::updateFpsIn() {
    MutexLock lock(graphLock_);
    fpsIn_.add();
    ++waitingReqNum_;
    noteDemandEvent();
}

void VexaGraph::updateFpsOut() {
    MutexLock lock(graphLock_);
    fpsOut_.add();
    // The waiting count stays at 0 or above, even when outs outnumber ins.
    if (waitingReqNum_ > 0) {
        --waitingReqNum_;
    } else {
        LOGE("Error: updateFpsOut encountered internal error");
    }
    noteDemandEvent();
}

float VexaGraph::getFpsIn() {
    return fpsIn_.getFpsValue();
}

float VexaGraph::getFpsOut() {
    return fpsOut_.getFpsValue();
}

unsigned VexaGraph::getNumWaitTasks() {
    MutexLock lock(graphLock_);
    return static_cast<unsigned>(waitingReqNum_);
}

void VexaGraph::updateInferenceTime(float ms) {
    // Written as !(ms > 0) so that NaN is rejected along with zero and negative times.
    if (!(ms > 0)) {
        return;
    }
    MutexLock lock(inferTimeLock_);
    inferTimeList_.push_back(ms);
    // The window keeps the newest kInferTimeCapacity samples by dropping the oldest.
    if (inferTimeList_.size() > kInferTimeCapacity) {
        inferTimeList_.pop_front();
    }
    noteDemandEvent();
}

float VexaGraph::getAvgInferTime() {
    MutexLock lock(inferTimeLock_);
    if (inferTimeList_.empty()) {
        return 0;
    }
    float sum = 0;
    for (float ms : inferTimeList_) {
        sum += ms;
    }
    return sum / static_cast<float>(inferTimeList_.size());
}

// Takes the two locks one after the other, never together, so the average, the waiting count and
// the rates come from slightly different moments. Example: avg 20 ms gives computePower 100; with
// fpsIn 50, fpsOut 40 and 10 waiting, req = 50/100 * (10/40 + 1) = 0.625, and the factor is 1
// because 40/50 is not above 0.95.
float VexaGraph::getDevReqNum() {
    float avg = getAvgInferTime();
    int waiting = 0;
    {
        MutexLock lock(graphLock_);
        waiting = waitingReqNum_;
    }
    // Without any inference time there is no compute power to divide by, so waiting requests ask
    // for half a device and no requests ask for none.
    if (!(avg > 0)) {
        return waiting > 0 ? 0.5f : 0.0f;
    }
    float fpsIn = getFpsIn();
    float computePower = static_cast<float>(2.0 * (1000.0 / avg));
    float fpsOut = getFpsOut();
    // Before any output rate is measured, the estimated compute power stands in as the drain rate.
    float drain = fpsOut > 0 ? fpsOut : computePower;
    float req = 0;
    if (fpsIn > 0) {
        req = static_cast<float>(static_cast<double>(fpsIn / computePower) *
                                 (static_cast<double>(static_cast<float>(waiting) / drain) + 1.0));
    } else {
        req = static_cast<float>(static_cast<double>(waiting) / static_cast<double>(drain));
    }
    float factor = getDevReqFactor(req);
    req = req * factor;
    if (processLogEnabled_) {
        std::ostringstream line;
        line << std::fixed << std::setprecision(2) << "[graph:" << logName_ << "] ";
        if (fpsIn > 0) {
            line << fpsIn << " / " << computePower << " * (1.0 + " << waiting << " / " << drain << ")";
        } else {
            line << waiting << " / " << drain;
        }
        line << " * " << factor << " = " << req << " [fpsIn: " << fpsIn << ", fpsOut: " << fpsOut
             << ", waitTasks: " << waiting << ", computePower: " << computePower << ", factor: " << factor
             << ", devReqNum: " << req << "]\n";
        VEXA_LOG(true, LOG_PROCESS, "PROC", kLogName, "%s", line.str());
    }
    return req;
}

float VexaGraph::getDevReqFactor(float x) {
    float fpsIn = getFpsIn();
    float fpsOut = getFpsOut();
    int waiting = 0;
    {
        MutexLock lock(graphLock_);
        waiting = waitingReqNum_;
    }
    // The estimate is raised to 1.5 times only when output keeps up with input (or there is no
    // input), nothing waits, and x lies within 0.1 above a whole number. Example: x = 2.05 with
    // fpsIn 0 and nothing waiting gives 3.075.
    bool drained = fpsIn == 0 || static_cast<double>(fpsOut / fpsIn) > 0.95;
    bool nearWhole = x - std::floor(x) < 0.1f;
    return drained && waiting == 0 && nearWhole ? 1.5f : 1.0f;
}

std::atomic<uint64_t> VexaGraph::demandMoves_{0};

// Sequentially consistent with watchDemand: of an event and a watch that
// cross, one of the two sees the other.
void VexaGraph::noteDemandEvent() {
    demandEvents_.fetch_add(1, std::memory_order_seq_cst);
    // The plain load skips the exchange when nobody watches; the exchange lets exactly one event
    // clear a watch, so demandMoves_ moves once per watch.
    if (demandWatched_.load(std::memory_order_seq_cst) && demandWatched_.exchange(false)) {
        demandMoves_.fetch_add(1, std::memory_order_release);
    }
}

bool VexaGraph::watchDemand(uint64_t seenEvents) {
    demandWatched_.store(true, std::memory_order_seq_cst);
    // The flag is set before the count is read again, so an event that arrives in between is
    // either seen here or clears the flag and bumps demandMoves_.
    return demandEvents_.load(std::memory_order_seq_cst) == seenEvents;
}

void VexaGraph::setPendingState(bool pending) {
    MutexLock lock(graphLock_);
    // Leaving the pending state resets the count and detaches the pass clock, but keeps the old
    // start time.
    if (!pending) {
        outCycleNum_ = 0;
        pendingPasses_.reset();
    } else if (pendingState_) {
        ++outCycleNum_;
    } else {
        startPendingTime_ = std::chrono::system_clock::now();
    }
    pendingState_ = pending;
}

void VexaGraph::switchPendingState(bool pending, const std::shared_ptr<const std::atomic<uint64_t>>& passes) {
    MutexLock lock(graphLock_);
    if (!pending) {
        outCycleNum_ = 0;
        pendingPasses_.reset();
    } else if (!pendingState_) {
        startPendingTime_ = std::chrono::system_clock::now();
        pendingPasses_ = passes;
        pendingSincePass_ = passes != nullptr ? passes->load() : 0;
    }
    pendingState_ = pending;
}

bool VexaGraph::isPending() {
    MutexLock lock(graphLock_);
    return pendingState_;
}

int VexaGraph::getOutCycleNum() {
    MutexLock lock(graphLock_);
    if (pendingPasses_ == nullptr) {
        return outCycleNum_;
    }
    // The sum is taken in 64 bits and capped at INT_MAX before the narrowing cast.
    const uint64_t cycles = static_cast<uint64_t>(outCycleNum_) + (pendingPasses_->load() - pendingSincePass_);
    return static_cast<int>(std::min<uint64_t>(cycles, INT_MAX));
}

bool VexaGraph::getStartPendingTime(std::chrono::system_clock::time_point& since) {
    MutexLock lock(graphLock_);
    if (pendingState_) {
        since = startPendingTime_;
    }
    return pendingState_;
}

int VexaGraph::getLoadFailCount() {
    MutexLock lock(graphLock_);
    return loadFailCount_;
}

void VexaGraph::increaseLoadFailCount() {
    MutexLock lock(graphLock_);
    ++loadFailCount_;
}

bool VexaGraph::getUseSGAD() {
    MutexLock lock(graphLock_);
    return useSGAD_;
}

void VexaGraph::setUseSGAD(bool use) {
    MutexLock lock(graphLock_);
    useSGAD_ = use;
}

}  // namespace vexa
