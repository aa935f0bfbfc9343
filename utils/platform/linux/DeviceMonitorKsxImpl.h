// The libusb-1.0 device monitor, reached through a table of the few libusb
// calls it makes, so that tests can stand in for the bus.
#pragma once

#include <libusb.h>

#include <memory>

#include "utils/DeviceMonitor.h"

namespace vexa {

// The libusb calls the monitor makes; each has the signature and meaning of
// the libusb function of the same name.
struct UsbApi {
    int (*init)(libusb_context** context);
    void (*exit)(libusb_context* context);
    ssize_t (*getDeviceList)(libusb_context* context, libusb_device*** list);
    void (*freeDeviceList)(libusb_device** list, int unrefDevices);
    int (*getDeviceDescriptor)(libusb_device* device, libusb_device_descriptor* descriptor);
    int (*getConfigDescriptor)(libusb_device* device, uint8_t index, libusb_config_descriptor** config);
    void (*freeConfigDescriptor)(libusb_config_descriptor* config);
    uint8_t (*getBusNumber)(libusb_device* device);
    int (*getPortNumbers)(libusb_device* device, uint8_t* ports, int length);
    int (*hasCapability)(uint32_t capability);
    int (*hotplugRegisterCallback)(libusb_context* context, int events, int flags, int vendorId, int productId,
                                   int deviceClass, libusb_hotplug_callback_fn callback, void* userData,
                                   libusb_hotplug_callback_handle* handle);
    void (*hotplugDeregisterCallback)(libusb_context* context, libusb_hotplug_callback_handle handle);
    int (*handleEventsTimeoutCompleted)(libusb_context* context, struct timeval* timeout, int* completed);
    // Wakes the event thread at stop instead of letting it sleep out its
    // time-out.
    void (*interruptEventHandler)(libusb_context* context);
    const char* (*errorName)(int code);
};

// The real libusb functions.
UsbApi realUsbApi();

// The libusb implementation over `api`. It initialises libusb at once; when
// that fails it logs the error and then lists no device, never launches and
// reports no event. Hot-plug callbacks and events run on one event thread
// started by launch() and ended by stop() (or the destructor), which wakes it
// and closes libusb. Calls other than stop() are made under the owning
// monitor's lock; getDeviceList() may run while stop() does.
std::unique_ptr<DeviceMonitorImpl> makeUsbDeviceMonitorImpl(const UsbApi& api);

}  // namespace vexa
