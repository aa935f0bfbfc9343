// The service's record of one graph that clients asked it to load: its bytes
// and identity, who claims it, where it runs, and the figures the schedulers
// read from it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "utils/FpsCounter.h"
#include "utils/StringHelper.h"
#include "utils/ThreadAnnotations.h"

namespace vexa {

// Created and registered by the graph manager only; shared by shared_ptr with
// the stages that use it (tasks, device side, answers), so it lives until the
// last of them lets go. Every member is thread-safe: the identity fields,
// texts, sizes and trace index are written before the record is shared (or by
// one device at a time) and read without a lock; the memory need is atomic;
// the rest is guarded as marked below.
class VexaGraph {
public:
    // Graph bytes in memory, freed with free() by their last holder.
    using Bytes = std::shared_ptr<unsigned char>;

    // From memory: adopts `data` (may be null with size 0). The creating
    // client's claim is recorded under `name`.
    VexaGraph(unsigned long id, unsigned long clientId, Bytes data, uint64_t size, const std::string& name,
              int expectDeviceNumber);
    // The same with the bytes' hash already taken: `hash` must be
    // calculateBufferHash of the `size` bytes at `data`.
    VexaGraph(unsigned long id, unsigned long clientId, Bytes data, uint64_t size, std::string hash,
              const std::string& name, int expectDeviceNumber);
    // From a file: reads the whole file at `path`; a file that cannot be read
    // leaves no data (and the hash of no bytes).
    VexaGraph(unsigned long id, unsigned long clientId, const std::string& path, const std::string& name,
              int expectDeviceNumber);
    ~VexaGraph() = default;

    VexaGraph(const VexaGraph&) = delete;
    VexaGraph& operator=(const VexaGraph&) = delete;

    // What one request added to a client's claim, so that a refused load can
    // take it back.
    struct ClaimChange {
        unsigned long clientId = 0;
        std::string queuedTag;  // the request's device tag while its load waits
        std::string addedTag;   // empty: no tag was new to the client
        bool hadName = false;
        std::string previousName;
    };

    // Claims. removeUser returns false when the client held none; its
    // device tags stay.
    void appendName(unsigned long clientId, const std::string& name) EXCLUDES(graphLock_);
    // The client's claim under `name`. A device tag (unless empty) waits
    // with the request: it counts towards the client's claim at once, but
    // goes onto the graph, where placement, identity and unloads read tags,
    // only by placeQueuedTag, when the request's own load goes out.
    ClaimChange addClaim(unsigned long clientId, const std::string& name, const std::string& tag) EXCLUDES(graphLock_);
    void placeQueuedTag(ClaimChange& change) EXCLUDES(graphLock_);
    // Takes back what addClaim (and placeQueuedTag) added, as far as the
    // client still holds it.
    void withdrawClaim(const ClaimChange& change) EXCLUDES(graphLock_);
    // Some client holds a claim by name or a device tag, placed or waiting.
    bool isClaimed() EXCLUDES(graphLock_);
    bool removeUser(unsigned long clientId) EXCLUDES(graphLock_);
    bool isRunning() EXCLUDES(graphLock_);
    // Claiming client ids, ascending.
    std::vector<unsigned long> getUsers() EXCLUDES(graphLock_);
    // The client may use the graph: it claims it by name or holds at least
    // one device tag on it, placed or waiting (an empty tag entry gives no
    // right).
    bool holdsClaim(unsigned long clientId) EXCLUDES(graphLock_);

    // Device tags on the graph. addDeviceTag is false only for an empty tag.
    // Removing a client's last tag (none waiting either) removes its claim
    // too; removing a tag from a client without an entry leaves it an empty
    // entry.
    bool addDeviceTag(unsigned long clientId, const std::string& tag) EXCLUDES(graphLock_);
    void removeDeviceTag(unsigned long clientId, const std::string& tag) EXCLUDES(graphLock_);
    std::set<std::string> getDeviceTag() EXCLUDES(graphLock_);
    std::set<std::string> getDeviceTagByClient(unsigned long clientId) EXCLUDES(graphLock_);
    // The client's tags still waiting for their loads.
    std::set<std::string> getQueuedTagsByClient(unsigned long clientId) EXCLUDES(graphLock_);
    bool hasDeviceTag() EXCLUDES(graphLock_);
    // The client has a device-tag entry on the graph, or a tag waiting.
    bool isNeededByClient(unsigned long clientId) EXCLUDES(graphLock_);
    // True when no client holds `tag`.
    bool needUnloadFromDevice(const std::string& tag) EXCLUDES(graphLock_);

    // Device sets, kept by the devices; adding a present or removing an
    // absent name changes nothing.
    void appendRunningDevice(const std::string& device) EXCLUDES(graphLock_);
    void appendCachedDevice(const std::string& device) EXCLUDES(graphLock_);
    void removeRunningDevice(const std::string& device) EXCLUDES(graphLock_);
    void removeCachedDevice(const std::string& device) EXCLUDES(graphLock_);
    size_t getRunningDeviceNum() EXCLUDES(graphLock_);
    size_t getCachedDeviceNum() EXCLUDES(graphLock_);

    // Rates and waiting requests: updateFpsIn counts a new request in,
    // updateFpsOut one handed to a device (the waiting count never goes below
    // 0; an out without a waiting request is logged as an internal error).
    void updateFpsIn() EXCLUDES(graphLock_);
    void updateFpsOut() EXCLUDES(graphLock_);
    float getFpsIn();
    float getFpsOut();
    unsigned getNumWaitTasks() EXCLUDES(graphLock_);
    // Grows with every change of the demand's inputs (a request in or out, an
    // inference time). A graph whose demand was 0 stays at 0 while it stands
    // still: its rates only fall without new requests.
    uint64_t getDemandEvents() const { return demandEvents_.load(std::memory_order_seq_cst); }
    // For a scheduler that stops reading this graph's demand: the next
    // demand event moves demandMoves() once. False when an event came after
    // `seenEvents` already (the caller reads the demand again instead).
    bool watchDemand(uint64_t seenEvents);
    // Moves of watched graphs, process-wide: while it stands still, no
    // watched graph's demand moved.
    static uint64_t demandMoves() { return demandMoves_.load(std::memory_order_acquire); }
    // The same count without the lock, for status displays.
    int getWaitingReqNum() const { return waitingReqNum_.load(); }

    // Inference times in ms; values not above 0 are ignored and only the last
    // 200 are kept.
    void updateInferenceTime(float ms) EXCLUDES(inferTimeLock_);
    float getAvgInferTime() EXCLUDES(inferTimeLock_);
    void increaseInferenceTimes() { ++inferenceTimes_; }
    uint64_t getInferenceTimes() const { return inferenceTimes_.load(); }

    // Live tasks, kept by the task record.
    void increaseTaskCount() { ++taskCount_; }
    void decreaseTaskCount() { --taskCount_; }
    uint64_t getTaskCount() const { return taskCount_.load(); }

    // Devices the graph needs now (0 or more), and its correction factor.
    float getDevReqNum() EXCLUDES(graphLock_, inferTimeLock_);
    float getDevReqFactor(float x) EXCLUDES(graphLock_);

    // Pending state of the squeeze planning.
    void setPendingState(bool pending) EXCLUDES(graphLock_);
    // The same for a planner that reports only changes of the state: while
    // the graph stays pending, each tick of `passes` (one per planning pass,
    // ticked before the pass reports) counts as one more out-cycle, read
    // from the clock instead of being written each pass. A repeated true
    // keeps the count running.
    void switchPendingState(bool pending, const std::shared_ptr<const std::atomic<uint64_t>>& passes)
        EXCLUDES(graphLock_);
    bool isPending() EXCLUDES(graphLock_);
    int getOutCycleNum() EXCLUDES(graphLock_);
    // The pending flag; `since` is set only when it is true.
    bool getStartPendingTime(std::chrono::system_clock::time_point& since) EXCLUDES(graphLock_);

    int getLoadFailCount() EXCLUDES(graphLock_);
    void increaseLoadFailCount() EXCLUDES(graphLock_);
    bool getUseSGAD() EXCLUDES(graphLock_);
    void setUseSGAD(bool use) EXCLUDES(graphLock_);

    unsigned long getId() const { return id_; }
    std::string getName() const { return name_; }
    std::string getHash() const { return hash_; }
    std::string getPath() const { return path_; }
    std::string getGroupTag() const { return groupTag_; }
    std::string getTag() const { return tag_; }
    std::string getStreamId() const { return streamId_; }
    // The name, tag and stream id as they may stand in a log line
    // (StringHelper::loggable), made once when they are set.
    const std::string& getLogName() const { return logName_; }
    const std::string& getLogTag() const { return logTag_; }
    const std::string& getLogStreamId() const { return logStreamId_; }
    const unsigned char* getData() const { return data_.get(); }
    uint64_t getDataSize() const { return dataSize_; }
    int getInterfaceSubclass() const { return interfaceSubclass_; }
    int getExpectDeviceNumber() const { return expectDeviceNumber_; }
    int getMaxGraphNumPerDevice() const { return maxGraphNumPerDevice_; }
    uint32_t getMemReq() const { return memReq_.load(); }
    unsigned long getLoadTraceIndex() const { return loadTraceIndex_; }
    void setPath(const std::string& path) { path_ = path; }
    void setGroupTag(const std::string& tag) { groupTag_ = tag; }
    void setTag(const std::string& tag) {
        tag_ = tag;
        logTag_ = StringHelper::loggable(tag);
    }
    void setStreamId(const std::string& id) {
        streamId_ = id;
        logStreamId_ = StringHelper::loggable(id);
    }
    void setInterfaceSubclass(int subclass) { interfaceSubclass_ = subclass; }
    // A device of `deviceMiB` that held no other graph could not take this
    // one for want of memory: the graph needs more than that. Keeps the
    // largest such device; any thread.
    void noteRefusedByEmptyDevice(uint32_t deviceMiB) {
        uint32_t known = refusedByEmptyMiB_.load();
        while (deviceMiB > known && !refusedByEmptyMiB_.compare_exchange_weak(known, deviceMiB)) {
        }
    }
    // The largest device noted above, 0 when none.
    uint32_t getRefusedByEmptyMiB() const { return refusedByEmptyMiB_.load(); }
    // Set by every device that loads the graph, several at once. A scheduler
    // that stopped reading an idle graph's demand reads the new need.
    void setMemReq(uint32_t mib) {
        if (memReq_.exchange(mib) != mib) {
            noteDemandEvent();
        }
    }
    void setMaxGraphNumPerDevice(int n) {
        if (n > 0) {
            maxGraphNumPerDevice_ = n;
        }
    }
    void setLoadTraceIndex(unsigned long index) { loadTraceIndex_ = index; }

    uint64_t getInputBufferSize() const { return inputBufferSize_; }
    uint64_t getOutputBufferSize() const { return outputBufferSize_; }
    uint64_t getTimeTakensSize() const { return timeTakensSize_; }
    uint64_t getDebugBufferSize() const { return debugBufferSize_; }
    uint64_t getThermalBufferSize() const { return thermalBufferSize_; }
    void setInputBufferSize(uint64_t size) { inputBufferSize_ = size; }
    void setOutputBufferSize(uint64_t size) { outputBufferSize_ = size; }
    void setTimeTakensSize(uint64_t size) { timeTakensSize_ = size; }
    void setDebugBufferSize(uint64_t size) { debugBufferSize_ = size; }
    void setThermalBufferSize(uint64_t size) { thermalBufferSize_ = size; }

    static constexpr size_t kInferTimeCapacity = 200;

private:
    VexaGraph(unsigned long id, unsigned long clientId, const std::string& name, int expectDeviceNumber);
    void adopt(Bytes data, uint64_t size, std::string hash);

    // Constant after construction.
    const bool processLogEnabled_;
    const unsigned long id_;
    const std::string name_;
    const std::string logName_;
    const int expectDeviceNumber_;
    Bytes data_;
    uint64_t dataSize_ = 0;
    std::string hash_;

    // Written by the graph manager before the record is shared, or by one
    // device at a time; read without a lock.
    std::string path_;
    std::string groupTag_;
    std::string tag_;
    std::string logTag_;
    std::string streamId_;
    std::string logStreamId_;
    int interfaceSubclass_ = 0;
    int maxGraphNumPerDevice_ = 1;
    unsigned long loadTraceIndex_ = 0;
    uint64_t inputBufferSize_ = 0;
    uint64_t outputBufferSize_ = 0;
    uint64_t timeTakensSize_ = 0;
    uint64_t debugBufferSize_ = 0;
    uint64_t thermalBufferSize_ = 0;

    // Own locks inside.
    FpsCounter fpsIn_;
    FpsCounter fpsOut_;
    std::atomic<uint64_t> taskCount_{0};
    std::atomic<uint64_t> inferenceTimes_{0};
    std::atomic<uint32_t> memReq_{0};
    std::atomic<uint32_t> refusedByEmptyMiB_{0};
    // Changed under graphLock_ together with the rate counters; atomic so that
    // status displays may read it without the lock.
    std::atomic<int> waitingReqNum_{0};
    // Bumped after each change it counts, under the lock that guards it.
    std::atomic<uint64_t> demandEvents_{0};
    // Counts a demand event and tells a watcher of it.
    void noteDemandEvent();
    // Set by watchDemand, cleared by the first event after it.
    std::atomic<bool> demandWatched_{false};
    static std::atomic<uint64_t> demandMoves_;

    // Guarded by graphLock_. Lock order: the graph manager's lock, then this
    // one, then the client registry's.
    Mutex graphLock_;
    std::map<unsigned long, std::string> users_ GUARDED_BY(graphLock_);
    std::map<unsigned long, std::set<std::string>> deviceTags_ GUARDED_BY(graphLock_);
    // Tags of requests whose loads have not gone out, by client.
    std::map<unsigned long, std::multiset<std::string>> queuedTags_ GUARDED_BY(graphLock_);
    std::set<std::string> runningDevices_ GUARDED_BY(graphLock_);
    std::set<std::string> cachedDevices_ GUARDED_BY(graphLock_);
    int loadFailCount_ GUARDED_BY(graphLock_) = 0;
    bool pendingState_ GUARDED_BY(graphLock_) = false;
    int outCycleNum_ GUARDED_BY(graphLock_) = 0;
    // Set while pending by switchPendingState: out-cycles beyond
    // outCycleNum_ are the clock's ticks since pendingSincePass_.
    std::shared_ptr<const std::atomic<uint64_t>> pendingPasses_ GUARDED_BY(graphLock_);
    uint64_t pendingSincePass_ GUARDED_BY(graphLock_) = 0;
    bool useSGAD_ GUARDED_BY(graphLock_) = false;
    std::chrono::system_clock::time_point startPendingTime_ GUARDED_BY(graphLock_);

    // Guarded by inferTimeLock_, never held together with graphLock_.
    Mutex inferTimeLock_;
    std::deque<float> inferTimeList_ GUARDED_BY(inferTimeLock_);
};

}  // namespace vexa
