// Finds the accelerators on the USB bus and reports devices that arrive or
// leave. The work is done by one implementation: libusb by default, or a
// fixed list of simulated devices.
//
// Simulated bus (tests only; off unless the environment names it): when
// VEXA_SIM_BUS holds a file path, the simulated list keeps only the names the
// file lists, one a line (a missing file lists none), and once launched the
// monitor reads the file every 20 ms and reports each name that left or
// came as a plug-out or plug-in (vid, pid and subclass 0). The device-access
// stand-in reads the same file (see rudo/rudo_standin.h), so a test unplugs a
// device by rewriting the file without its line (write a new file and rename
// it over the old one: the file is read at any moment).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utils/ThreadAnnotations.h"

namespace vexa {

// A USB device as discovery reports it.
struct DeviceDesc {
    // Port path: bus number, then "." and each port number ("1.2.3"); for a
    // simulated device "Fake" and its index.
    std::string name;
    int vid = 0;
    int pid = 0;
    // USB interface subclass, -1 when it cannot be read; 0 when simulated.
    int subclass = 0;
};

class DeviceMonitor;

class DeviceMonitorImpl {
public:
    virtual ~DeviceMonitorImpl() = default;
    // `parent` receives the plug events (notifyPluginDevice /
    // notifyPlugoutDevice); it outlives the implementation.
    virtual void setParent(DeviceMonitor* parent) = 0;
    virtual void addDeviceFilter(int vid, int pid) = 0;
    virtual bool launch() = 0;
    // Ends event delivery; must not wait for anything that needs the
    // monitor's lock.
    virtual void stop() = 0;
    virtual std::vector<DeviceDesc> getDeviceList(int vid, int pid) = 0;
};

// The environment variable that names the simulated bus file.
constexpr const char* kSimulatedBusVariable = "VEXA_SIM_BUS";
// Its value; empty when not set.
std::string simulatedBusPath();

// Simulated devices "Fake0".."Fake<n-1>" (n = count above 0, else 3),
// subclass 0. Without `busPath` all are present and no plug event comes;
// with it, the simulated bus above.
std::unique_ptr<DeviceMonitorImpl> makeFakeDeviceMonitorImpl(int count, std::string busPath = std::string());
// libusb-1.0 discovery and hot plug; a failed libusb initialisation leaves an
// implementation that lists no device and reports no event.
std::unique_ptr<DeviceMonitorImpl> makeUsbDeviceMonitorImpl();

// Every member may be called from any thread. Listeners run on the
// implementation's event thread with the monitor's lock held: they must not
// call back into the monitor.
class DeviceMonitor {
public:
    enum PlugType { PLUG_IN = 0, PLUG_OUT = 1 };
    using Listener = std::function<void(DeviceDesc desc, PlugType type)>;

    // libusb implementation.
    DeviceMonitor();
    // The given implementation (tests).
    explicit DeviceMonitor(std::unique_ptr<DeviceMonitorImpl> impl);
    // Stops the implementation, then drops it and the listeners.
    ~DeviceMonitor();
    DeviceMonitor(const DeviceMonitor&) = delete;
    DeviceMonitor& operator=(const DeviceMonitor&) = delete;

    // Before launch and before any listener: simulated devices instead, on
    // the simulated bus when VEXA_SIM_BUS names one.
    void setFakeMode(int count);
    // False without an implementation or once launched ("Error: device
    // monitor is already launched").
    bool addDeviceFilter(int vid, int pid) EXCLUDES(mutex_);
    // False without an implementation, when already launched, or when the
    // implementation cannot launch.
    bool launch() EXCLUDES(mutex_);
    // Ends plug events; events still being delivered are dropped. Never
    // joins the event thread while holding the lock its listeners need.
    void stop() EXCLUDES(mutex_);

    uint64_t registerListen(Listener listener) EXCLUDES(mutex_);
    void unregisterListen(uint64_t id) EXCLUDES(mutex_);
    std::vector<DeviceDesc> getDeviceList(int vid, int pid) EXCLUDES(mutex_);

    // Event thread (and tests): every listener in id order, under the lock.
    void notifyPluginDevice(DeviceDesc desc) EXCLUDES(mutex_);
    void notifyPlugoutDevice(DeviceDesc desc) EXCLUDES(mutex_);

private:
    void notify(const DeviceDesc& desc, PlugType type) EXCLUDES(mutex_);
    // True while an implementation is there and not yet launched; logs the
    // launched case.
    bool configurable() const REQUIRES(mutex_);

    Mutex mutex_;
    uint64_t nextListenerId_ GUARDED_BY(mutex_) = 0;
    bool launched_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::map<uint64_t, Listener> listeners_ GUARDED_BY(mutex_);
    std::unique_ptr<DeviceMonitorImpl> impl_;
};

}  // namespace vexa
