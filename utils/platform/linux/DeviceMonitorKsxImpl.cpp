/*
 * Watches USB devices through libusb hotplug callbacks and reports arrivals and removals to a
 * parent DeviceMonitor. Every libusb call goes through a UsbApi table of function pointers, which
 * realUsbApi fills with the real functions or the caller supplies. The constructor creates the
 * libusb context. launch registers an arrive and a leave callback for each vendor/product filter
 * and starts a thread running libusb's event loop, whose callbacks turn each device into a
 * DeviceDesc named by its bus and port path. stop interrupts and joins that thread, then
 * deregisters the callbacks and ends the context, and getDeviceList lists matching devices present
 * now.
 */
#include "utils/platform/linux/DeviceMonitorKsxImpl.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/Log.h"

namespace vexa {

namespace {

// A port path longer than this is treated as unnameable.
constexpr int kMaxPortDepth = 64;
// Bounds each event wait, so the thread rechecks stopped_ at least this often even without an
// interrupt.
constexpr int kEventTimeoutSec = 5;

// Bus number, then "." and each port on the path; empty when the path is
// deeper than kMaxPortDepth.
std::string getDeviceName(const UsbApi& api, libusb_device* device) {
    uint8_t ports[kMaxPortDepth];
    const int count = api.getPortNumbers(device, ports, kMaxPortDepth);
    // For example, bus 2 with ports {1, 4} gives "2.1.4". Any other negative count skips the loop
    // and leaves the bus number alone.
    if (count == LIBUSB_ERROR_OVERFLOW) {
        return "";
    }
    std::string name = std::to_string(api.getBusNumber(device));
    for (int i = 0; i < std::min(count, kMaxPortDepth); ++i) {
        name += "." + std::to_string(ports[i]);
    }
    return name;
}

// Subclass of interface 0, alternate setting 0 of configuration 0; -1 when
// there is none or it cannot be read.
int getInterfaceSubclass(const UsbApi& api, libusb_device* device) {
    libusb_config_descriptor* raw = nullptr;
    if (api.getConfigDescriptor(device, 0, &raw) != LIBUSB_SUCCESS || raw == nullptr) {
        return -1;
    }
    auto release = [&api](libusb_config_descriptor* config) { api.freeConfigDescriptor(config); };
    // The deleter frees the descriptor on every return below.
    std::unique_ptr<libusb_config_descriptor, decltype(release)> config(raw, release);
    if (config->bNumInterfaces < 1 || config->interface == nullptr) {
        return -1;
    }
    const libusb_interface& first = config->interface[0];
    if (first.num_altsetting < 1 || first.altsetting == nullptr) {
        return -1;
    }
    return first.altsetting[0].bInterfaceSubClass;
}

class DeviceMonitorKsxImpl : public DeviceMonitorImpl {
public:
    explicit DeviceMonitorKsxImpl(const UsbApi& api) : api_(api) {
        libusb_context* context = nullptr;
        const int result = api_.init(&context);
        // On failure context_ stays null, so launch returns false and getDeviceList returns an
        // empty list.
        if (result < 0) {
            LOGE("Error: libusb initialise failed (%s)", api_.errorName(result));
            return;
        }
        MutexLock lock(mutex_);
        context_ = context;
    }

    ~DeviceMonitorKsxImpl() override { stop(); }

    void setParent(DeviceMonitor* parent) override { parent_ = parent; }

    void addDeviceFilter(int vid, int pid) override {
        MutexLock lock(mutex_);
        filters_.emplace_back(vid, pid);
    }

    bool launch() override;
    void stop() override;
    std::vector<DeviceDesc> getDeviceList(int vid, int pid) override;

private:
    // Returning 0 keeps the callback registered, since libusb deregisters a callback that returns
    // nonzero.
    static int LIBUSB_CALL onArrived(libusb_context*, libusb_device* device, libusb_hotplug_event, void* self) {
        static_cast<DeviceMonitorKsxImpl*>(self)->deliver(device, DeviceMonitor::PLUG_IN);
        return 0;
    }
    static int LIBUSB_CALL onLeft(libusb_context*, libusb_device* device, libusb_hotplug_event, void* self) {
        static_cast<DeviceMonitorKsxImpl*>(self)->deliver(device, DeviceMonitor::PLUG_OUT);
        return 0;
    }

    bool registerCallbacks() REQUIRES(mutex_);
    void deregisterCallbacks() REQUIRES(mutex_);
    void monitorRoutine(libusb_context* context);
    void deliver(libusb_device* device, DeviceMonitor::PlugType type);

    // Constant after construction.
    const UsbApi api_;

    // Set before launch; read by the event thread.
    DeviceMonitor* parent_ = nullptr;
    // Ends the event thread; events seen once it is set are dropped.
    std::atomic<bool> stopped_{false};

    // Started by launch() and joined by stop(); the owning monitor never
    // runs the two at once.
    std::thread monitorThread_;

    // The event thread never takes this lock, so stop() may hold it after
    // the join.
    Mutex mutex_;
    libusb_context* context_ GUARDED_BY(mutex_) = nullptr;
    std::vector<std::pair<int, int>> filters_ GUARDED_BY(mutex_);
    std::vector<libusb_hotplug_callback_handle> handles_ GUARDED_BY(mutex_);
};

bool DeviceMonitorKsxImpl::launch() {
    MutexLock lock(mutex_);
    if (filters_.empty()) {
        LOGI("Please add device filter before launch device monitor");
        return false;
    }
    // A missing context, or a thread already running, refuses the launch.
    if (context_ == nullptr || monitorThread_.joinable()) {
        return false;
    }
    if (!api_.hasCapability(LIBUSB_CAP_HAS_HOTPLUG)) {
        LOGW("Warn: Hotplug capabilites are not supported on this platform");
        return false;
    }
    // Callbacks registered before the failure are removed, so none is left pointing at this
    // object.
    if (!registerCallbacks()) {
        deregisterCallbacks();
        return false;
    }
    // Must be false before the thread starts, or its loop ends at once and deliver drops every
    // event.
    stopped_ = false;
    // The context is passed to the thread as an argument, so the thread never reads context_,
    // which needs mutex_.
    monitorThread_ = std::thread(&DeviceMonitorKsxImpl::monitorRoutine, this, context_);
    return true;
}

// Flags 0: devices already present are not reported.
bool DeviceMonitorKsxImpl::registerCallbacks() {
    for (const auto& filter : filters_) {
        libusb_hotplug_callback_handle handle = 0;
        // Each handle is stored right after its registration succeeds, so deregisterCallbacks can
        // undo a partial set.
        if (api_.hotplugRegisterCallback(context_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0, filter.first, filter.second,
                                         LIBUSB_HOTPLUG_MATCH_ANY, &onArrived, this, &handle) != LIBUSB_SUCCESS) {
            LOGE("Error: register device arrive callback failed");
            return false;
        }
        handles_.push_back(handle);
        if (api_.hotplugRegisterCallback(context_, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0, filter.first, filter.second,
                                         LIBUSB_HOTPLUG_MATCH_ANY, &onLeft, this, &handle) != LIBUSB_SUCCESS) {
            LOGE("Error: register device left callback failed");
            return false;
        }
        handles_.push_back(handle);
    }
    return true;
}

void DeviceMonitorKsxImpl::deregisterCallbacks() {
    for (libusb_hotplug_callback_handle handle : handles_) {
        api_.hotplugDeregisterCallback(context_, handle);
    }
    handles_.clear();
}

void DeviceMonitorKsxImpl::stop() {
    // Set before the interrupt, so the loop, once woken, sees it and exits instead of waiting
    // again.
    stopped_ = true;
    if (monitorThread_.joinable()) {
        {
            MutexLock lock(mutex_);
            if (context_ != nullptr) {
                // Wakes the thread from its event wait so the join does not take up to
                // kEventTimeoutSec.
                api_.interruptEventHandler(context_);
            }
        }
        monitorThread_.join();
    }
    // After the join no callback can run, so deregistering and ending the context cannot overlap
    // the event thread. A second call finds no joinable thread and a null context, and changes
    // nothing.
    MutexLock lock(mutex_);
    if (context_ != nullptr) {
        deregisterCallbacks();
        api_.exit(context_);
        context_ = nullptr;
    }
}

void DeviceMonitorKsxImpl::monitorRoutine(libusb_context* context) {
    while (!stopped_) {
        struct timeval timeout = {kEventTimeoutSec, 0};
        const int result = api_.handleEventsTimeoutCompleted(context, &timeout, nullptr);
        // An interrupted wait at stop is not an error.
        if (result < 0 && !stopped_) {
            LOGE("Error: libusb_handle_events() failed, error=%s", api_.errorName(result));
        }
    }
}

void DeviceMonitorKsxImpl::deliver(libusb_device* device, DeviceMonitor::PlugType type) {
    // Runs on the event thread, inside a libusb hotplug callback.
    if (stopped_ || parent_ == nullptr) {
        return;
    }
    libusb_device_descriptor descriptor = {};
    api_.getDeviceDescriptor(device, &descriptor);
    DeviceDesc desc{getDeviceName(api_, device), descriptor.idVendor, descriptor.idProduct,
                    getInterfaceSubclass(api_, device)};
    // A path too deep to name cannot be matched to an opened device.
    if (desc.name.empty()) {
        return;
    }
    if (type == DeviceMonitor::PLUG_IN) {
        // The description is moved to the parent, which receives it on the event thread.
        parent_->notifyPluginDevice(std::move(desc));
    } else {
        parent_->notifyPlugoutDevice(std::move(desc));
    }
}

std::vector<DeviceDesc> DeviceMonitorKsxImpl::getDeviceList(int vid, int pid) {
    MutexLock lock(mutex_);
    if (context_ == nullptr) {
        return {};
    }
    libusb_device** raw = nullptr;
    const ssize_t count = api_.getDeviceList(context_, &raw);
    if (count < 0 || raw == nullptr) {
        return {};
    }
    // Passing 1 drops the list's reference to each device as the list is freed.
    auto release = [this](libusb_device** list) { api_.freeDeviceList(list, 1); };
    std::unique_ptr<libusb_device*, decltype(release)> list(raw, release);
    std::vector<DeviceDesc> devices;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor = {};
        // A pid of 0 matches any product. Devices whose descriptor cannot be read are skipped.
        if (api_.getDeviceDescriptor(list.get()[i], &descriptor) != LIBUSB_SUCCESS || descriptor.idVendor != vid ||
            (pid != 0 && descriptor.idProduct != pid)) {
            continue;
        }
        // The entry carries the vid and pid that were asked for, so with pid 0 its pid is 0 rather
        // than the device's own.
        devices.push_back(
            DeviceDesc{getDeviceName(api_, list.get()[i]), vid, pid, getInterfaceSubclass(api_, list.get()[i])});
    }
    return devices;
}

}  // namespace

// Fills each UsbApi entry with the matching libusb function.
UsbApi realUsbApi() {
    UsbApi api;
    api.init = &libusb_init;
    api.exit = &libusb_exit;
    api.getDeviceList = &libusb_get_device_list;
    api.freeDeviceList = &libusb_free_device_list;
    api.getDeviceDescriptor = &libusb_get_device_descriptor;
    api.getConfigDescriptor = &libusb_get_config_descriptor;
    api.freeConfigDescriptor = &libusb_free_config_descriptor;
    api.getBusNumber = &libusb_get_bus_number;
    api.getPortNumbers = &libusb_get_port_numbers;
    api.hasCapability = &libusb_has_capability;
    api.hotplugRegisterCallback = &libusb_hotplug_register_callback;
    api.hotplugDeregisterCallback = &libusb_hotplug_deregister_callback;
    api.handleEventsTimeoutCompleted = &libusb_handle_events_timeout_completed;
    api.interruptEventHandler = &libusb_interrupt_event_handler;
    api.errorName = &libusb_error_name;
    return api;
}

// The monitor calls only the functions in the given table, so any UsbApi can be passed here.
std::unique_ptr<DeviceMonitorImpl> makeUsbDeviceMonitorImpl(const UsbApi& api) {
    return std::make_unique<DeviceMonitorKsxImpl>(api);
}

std::unique_ptr<DeviceMonitorImpl> makeUsbDeviceMonitorImpl() {
    return makeUsbDeviceMonitorImpl(realUsbApi());
}

}  // namespace vexa
