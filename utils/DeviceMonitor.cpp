#include "utils/DeviceMonitor.h"

#include <utility>

#include "utils/Log.h"

namespace vexa {

namespace {

// Simulated devices for the fake-device mode: a fixed list, never a plug
// event, so no event thread is needed.
class DeviceMonitorFakeImpl : public DeviceMonitorImpl {
public:
    explicit DeviceMonitorFakeImpl(int count) : deviceNumber_(count > 0 ? count : 3) {}

    void setParent(DeviceMonitor*) override {}
    void addDeviceFilter(int, int) override {}
    bool launch() override { return true; }
    void stop() override {}

    std::vector<DeviceDesc> getDeviceList(int vid, int pid) override {
        std::vector<DeviceDesc> devices;
        for (int i = 0; i < deviceNumber_; ++i) {
            devices.push_back(DeviceDesc{"Fake" + std::to_string(i), vid, pid, 0});
        }
        return devices;
    }

private:
    const int deviceNumber_;
};

}  // namespace

std::unique_ptr<DeviceMonitorImpl> makeFakeDeviceMonitorImpl(int count) {
    return std::make_unique<DeviceMonitorFakeImpl>(count);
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
    std::unique_ptr<DeviceMonitorImpl> fresh = makeFakeDeviceMonitorImpl(count);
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

void DeviceMonitor::notifyPluginDevice(DeviceDesc desc) { notify(desc, PLUG_IN); }

void DeviceMonitor::notifyPlugoutDevice(DeviceDesc desc) { notify(desc, PLUG_OUT); }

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
