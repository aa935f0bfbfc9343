/*
 * Routes each device hook of ScriptedDevice to DeviceScript::run() with its DeviceOp. One
 * mutex-guarded script therefore decides statuses, delays and holds for a master and every clone,
 * which share it through script_. run() counts the call, blocks while the op is held, sleeps out
 * the latency outside the lock, and then pops the next scripted status. makeTestGraph() and
 * makeTestTask() build the graph and task these devices run.
 */
#include "tests/common/ScriptedDevice.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "service/src/VexaGraph.h"

namespace vexa_test {

void DeviceScript::push(DeviceOp op, std::initializer_list<int> statuses) {
    vexa::MutexLock lock(mutex_);
    // Appends, so successive pushes queue behind any statuses not yet consumed.
    statuses_[op].insert(statuses_[op].end(), statuses.begin(), statuses.end());
}

void DeviceScript::setLatencyMs(DeviceOp op, int ms) {
    vexa::MutexLock lock(mutex_);
    latencyMs_[op] = ms;
}

void DeviceScript::hold(DeviceOp op) {
    vexa::MutexLock lock(mutex_);
    holds_.insert(op);
}

void DeviceScript::release(DeviceOp op) {
    {
        vexa::MutexLock lock(mutex_);
        holds_.erase(op);
    }
    // Notifies after unlocking. Every waiter wakes and rechecks its own op, so waiters on ops that
    // are still held go back to waiting.
    released_.notify_all();
}

void DeviceScript::setHardwareErrors(std::set<int> statuses) {
    vexa::MutexLock lock(mutex_);
    hardwareErrors_ = std::move(statuses);
}

int DeviceScript::calls(DeviceOp op) {
    vexa::MutexLock lock(mutex_);
    return calls_[op];
}

int DeviceScript::inFlight() {
    vexa::MutexLock lock(mutex_);
    return inFlight_;
}

int DeviceScript::maxInFlight() {
    vexa::MutexLock lock(mutex_);
    return maxInFlight_;
}

int DeviceScript::held(DeviceOp op) {
    vexa::MutexLock lock(mutex_);
    return waiting_[op];
}

int DeviceScript::run(DeviceOp op) {
    int latencyMs = 0;
    {
        vexa::UniqueLock lock(mutex_);
        ++calls_[op];
        // waiting_ counts this call while it waits on a hold; held() reports this count.
        ++waiting_[op];
        while (holds_.count(op) != 0) {
            released_.wait(lock);
        }
        --waiting_[op];
        // Read after the hold ends, so a latency set while a call was held still applies to that
        // call.
        latencyMs = latencyMs_[op];
    }
    if (latencyMs > 0) {
        // Sleeping outside the lock lets concurrent calls overlap. Statuses are then taken in the
        // order the calls finish sleeping, not the order in which they arrived.
        std::this_thread::sleep_for(std::chrono::milliseconds(latencyMs));
    }
    vexa::MutexLock lock(mutex_);
    int status = 0;
    std::deque<int>& queue = statuses_[op];
    if (!queue.empty()) {
        status = queue.front();
        queue.pop_front();
    }
    // A successful LoadTensor raises inFlight_, and any GetResult lowers it whatever its status:
    // three good loads and then one GetResult give inFlight 2 and maxInFlight 3.
    if (op == DeviceOp::LoadTensor && status == 0) {
        maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
    } else if (op == DeviceOp::GetResult) {
        --inFlight_;
    }
    return status;
}

bool DeviceScript::isHardwareError(int status) {
    vexa::MutexLock lock(mutex_);
    return hardwareErrors_.count(status) != 0;
}

void DeviceScript::setFifoCapacity(uint32_t capacity) {
    vexa::MutexLock lock(mutex_);
    fifoCapacity_ = capacity;
}

void DeviceScript::setMaxCacheGraphNumber(int number) {
    vexa::MutexLock lock(mutex_);
    maxCacheGraphNumber_ = number;
}

uint32_t DeviceScript::fifoCapacity() {
    vexa::MutexLock lock(mutex_);
    return fifoCapacity_;
}

int DeviceScript::maxCacheGraphNumber() {
    vexa::MutexLock lock(mutex_);
    return maxCacheGraphNumber_;
}

ScriptedDevice::ScriptedDevice(std::string name, std::shared_ptr<DeviceScript> script, bool opened)
    : VexaDeviceBase(std::move(name)), script_(std::move(script)) {
    // Sets the opened state directly, so constructing a device counts no Open call.
    setOpened(opened);
}

ScriptedDevice::ScriptedDevice(const std::shared_ptr<ScriptedDevice>& master)
    : VexaDeviceBase(std::static_pointer_cast<vexa::VexaDeviceBase>(master)), script_(master->script_) {}

// shared_from_this() requires that this device is already owned by a shared_ptr.
std::shared_ptr<vexa::VexaDeviceBase> ScriptedDevice::clone() {
    return std::make_shared<ScriptedDevice>(std::static_pointer_cast<ScriptedDevice>(shared_from_this()));
}

bool ScriptedDevice::isHardwareError(int status) {
    return script_->isHardwareError(status);
}

void ScriptedDevice::setFifoCapacity(uint32_t capacity) {
    script_->setFifoCapacity(capacity);
}

void ScriptedDevice::setMaxCacheGraphNumber(int number) {
    script_->setMaxCacheGraphNumber(number);
}

int ScriptedDevice::openDevice(const char*) {
    const int rc = script_->run(DeviceOp::Open);
    // Only a status of 0 marks the device opened; the name argument is ignored.
    if (rc == 0) {
        setOpened(true);
    }
    return rc;
}

void ScriptedDevice::closeDeviceImpl() {
    script_->run(DeviceOp::Close);
    // Marks the device closed whatever status Close returned.
    setOpened(false);
}

int ScriptedDevice::hardwareResetDeviceCore() {
    return script_->run(DeviceOp::Reset);
}

int ScriptedDevice::allocateGraphImpl(const vexa::GraphPtr&) {
    return script_->run(DeviceOp::Allocate);
}

int ScriptedDevice::deallocateGraphImpl(const vexa::GraphPtr&, bool) {
    return script_->run(DeviceOp::Deallocate);
}

int ScriptedDevice::loadTensorImpl(vexa::VexaTask*) {
    return script_->run(DeviceOp::LoadTensor);
}

int ScriptedDevice::getResultImpl(vexa::VexaTask*) {
    return script_->run(DeviceOp::GetResult);
}

vexa::GraphPtr makeTestGraph(unsigned long id, const std::string& name) {
    const size_t size = 32;
    auto* bytes = static_cast<unsigned char*>(std::malloc(size));
    std::memset(bytes, 0, size);
    // The id fills the first bytes of the 32 zeroed bytes, so the contents differ by id. The
    // deleter frees the block with free() to match malloc().
    std::memcpy(bytes, &id, sizeof(id));
    vexa::VexaGraph::Bytes data(bytes, [](unsigned char* p) { std::free(p); });
    // An empty name becomes "graph" followed by the id, for example graph7 for id 7.
    return std::make_shared<vexa::VexaGraph>(id, 0, std::move(data), size,
                                             name.empty() ? "graph" + std::to_string(id) : name, 1);
}

vexa::TaskPtr makeTestTask(unsigned long id, vexa::GraphPtr graph) {
    // Built with no client (nullptr) and empty parameters.
    auto task = std::make_shared<vexa::VexaTask>(id, nullptr, std::move(graph), vexa::VexaTaskParam::create({}, {}, {}),
                                                 nullptr);
    // No client waits for a create response here.
    task->setSendCreateResponseDone();
    return task;
}

}  // namespace vexa_test
