#include "utils/DeviceMonitor.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include "utils/FileHelper.h"
#include "utils/Log.h"

namespace vexa {

namespace {

// Device names, one a line; a missing file is an empty bus. False when the
// file is there but cannot be read now (this process may be out of
// descriptors): no device left for that, as none leaves a USB bus for it.
bool readSimulatedBus(const std::string& path, std::set<std::string>* names) {
    names->clear();
    std::ifstream in(path);
    if (!in && FileHelper::exist(path)) {
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        const size_t begin = line.find_first_not_of(" \t\r");
        if (begin == std::string::npos) {
            continue;
        }
        const size_t end = line.find_last_not_of(" \t\r");
        names->insert(line.substr(begin, end - begin + 1));
    }
    return true;
}

// Simulated devices for the fake-device mode: a fixed list. Without a
// simulated bus there is never a plug event, so no event thread is needed;
// with one, a thread follows the bus file and reports the differences.
class DeviceMonitorFakeImpl : public DeviceMonitorImpl {
public:
    DeviceMonitorFakeImpl(int count, std::string busPath)
        : deviceNumber_(count > 0 ? count : 3), busPath_(std::move(busPath)) {}
    ~DeviceMonitorFakeImpl() override { stop(); }

    void setParent(DeviceMonitor* parent) override { parent_ = parent; }
    void addDeviceFilter(int, int) override {}

    bool launch() override {
        if (busPath_.empty()) {
            return true;
        }
        {
            MutexLock lock(pollMutex_);
            stopPolling_ = false;
        }
        // Seen now, so that any change after launch is reported.
        std::vector<std::string> listed = presentNames();
        std::set<std::string> known(listed.begin(), listed.end());
        pollThread_ = std::thread([this, known]() mutable { pollBus(std::move(known)); });
        return true;
    }

    void stop() override {
        {
            MutexLock lock(pollMutex_);
            stopPolling_ = true;
        }
        pollWake_.notify_all();
        if (pollThread_.joinable()) {
            pollThread_.join();
        }
    }

    std::vector<DeviceDesc> getDeviceList(int vid, int pid) override {
        std::vector<DeviceDesc> devices;
        for (const std::string& name : presentNames()) {
            devices.push_back(DeviceDesc{name, vid, pid, 0});
        }
        return devices;
    }

private:
    // The fake names the bus lists (all of them without a bus), in index
    // order. `readable` (when given) is false, with none listed, while the
    // bus file cannot be read.
    std::vector<std::string> presentNames(bool* readable = nullptr) const {
        std::set<std::string> onBus;
        if (!busPath_.empty() && !readSimulatedBus(busPath_, &onBus) && readable != nullptr) {
            *readable = false;
        }
        std::vector<std::string> names;
        for (int i = 0; i < deviceNumber_; ++i) {
            std::string name = "Fake" + std::to_string(i);
            if (busPath_.empty() || onBus.count(name) > 0) {
                names.push_back(std::move(name));
            }
        }
        return names;
    }

    void pollBus(std::set<std::string> known) {
        UniqueLock lock(pollMutex_);
        while (!stopPolling_) {
            pollWake_.wait_for(lock, std::chrono::milliseconds(kBusPollMs));
            if (stopPolling_) {
                break;
            }
            lock.unlock();
            bool readable = true;
            std::vector<std::string> listed = presentNames(&readable);
            if (!readable) {
                lock.lock();
                continue;
            }
            std::set<std::string> now(listed.begin(), listed.end());
            // Events reach the parent without our lock: its stop() holds its
            // own lock only briefly, then calls ours.
            for (const std::string& name : known) {
                if (now.count(name) == 0) {
                    parent_->notifyPlugoutDevice(DeviceDesc{name, 0, 0, 0});
                }
            }
            for (const std::string& name : now) {
                if (known.count(name) == 0) {
                    parent_->notifyPluginDevice(DeviceDesc{name, 0, 0, 0});
                }
            }
            known.swap(now);
            lock.lock();
        }
    }

    static constexpr int kBusPollMs = 20;
    const int deviceNumber_;
    const std::string busPath_;
    DeviceMonitor* parent_ = nullptr;

    Mutex pollMutex_;
    std::condition_variable_any pollWake_;
    bool stopPolling_ GUARDED_BY(pollMutex_) = false;
    std::thread pollThread_;
};

}  // namespace

std::unique_ptr<DeviceMonitorImpl> makeFakeDeviceMonitorImpl(int count, std::string busPath) {
    return std::make_unique<DeviceMonitorFakeImpl>(count, std::move(busPath));
}

std::string simulatedBusPath() {
    const char* path = std::getenv(kSimulatedBusVariable);
    return path == nullptr ? std::string() : std::string(path);
}

DeviceMonitor::DeviceMonitor() : DeviceMonitor(makeUsbDeviceMonitorImpl()) {}

DeviceMonitor::DeviceMonitor(std::unique_ptr<DeviceMonitorImpl> impl) : impl_(std::move(impl)) {
    if (impl_) {
        impl_->setParent(this);
    }
}

DeviceMonitor::~DeviceMonitor() {
    stop();
    // The implementation goes first: its event thread may still reach us.
    impl_.reset();
}

void DeviceMonitor::setFakeMode(int count) {
    stop();
    std::unique_ptr<DeviceMonitorImpl> fresh = makeFakeDeviceMonitorImpl(count, simulatedBusPath());
    fresh->setParent(this);
    std::unique_ptr<DeviceMonitorImpl> old;
    {
        MutexLock lock(mutex_);
        old = std::move(impl_);
        impl_ = std::move(fresh);
    }
    // Closing libusb may join a thread: never under the lock.
    old.reset();
}

bool DeviceMonitor::configurable() const {
    if (!impl_) {
        return false;
    }
    if (launched_) {
        LOGE("Error: device monitor is already launched");
        return false;
    }
    return true;
}

bool DeviceMonitor::addDeviceFilter(int vid, int pid) {
    MutexLock lock(mutex_);
    if (!configurable()) {
        return false;
    }
    impl_->addDeviceFilter(vid, pid);
    return true;
}

bool DeviceMonitor::launch() {
    MutexLock lock(mutex_);
    if (!configurable()) {
        return false;
    }
    launched_ = impl_->launch();
    return launched_;
}

void DeviceMonitor::stop() {
    {
        MutexLock lock(mutex_);
        if (!impl_ || !launched_ || stopping_) {
            return;
        }
        // From here on events are dropped, so the event thread never waits
        // long for the lock and the join below ends.
        stopping_ = true;
    }
    impl_->stop();
    MutexLock lock(mutex_);
    launched_ = false;
    stopping_ = false;
}

uint64_t DeviceMonitor::registerListen(Listener listener) {
    MutexLock lock(mutex_);
    const uint64_t id = nextListenerId_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void DeviceMonitor::unregisterListen(uint64_t id) {
    MutexLock lock(mutex_);
    listeners_.erase(id);
}

std::vector<DeviceDesc> DeviceMonitor::getDeviceList(int vid, int pid) {
    MutexLock lock(mutex_);
    if (!impl_) {
        return {};
    }
    return impl_->getDeviceList(vid, pid);
}

void DeviceMonitor::notifyPluginDevice(DeviceDesc desc) {
    notify(desc, PLUG_IN);
}

void DeviceMonitor::notifyPlugoutDevice(DeviceDesc desc) {
    notify(desc, PLUG_OUT);
}

void DeviceMonitor::notify(const DeviceDesc& desc, PlugType type) {
    MutexLock lock(mutex_);
    if (stopping_) {
        return;
    }
    for (auto& entry : listeners_) {
        if (entry.second) {
            entry.second(desc, type);
        }
    }
}

}  // namespace vexa
