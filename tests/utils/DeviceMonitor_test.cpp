/*
 * Tests DeviceMonitor in three settings: listener bookkeeping, the fake implementation (a counted
 * list, or a simulated bus read from a file) and the USB implementation run against a scripted
 * libusb. For the USB case, fakeApi swaps each libusb entry of a UsbApi table for a fake that
 * works on the FakeBus pointed to by gBus. Device handles are FakeDevice addresses cast to
 * libusb_device*. Hotplug events queued with FakeBus::raise are handed to the registered callbacks
 * by fakeHandleEvents on the monitor's own event thread. Counters on the bus record list frees,
 * descriptor frees, interrupts and exits, so tests can check that every resource taken is given
 * back.
 */
#include "utils/DeviceMonitor.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/TestWait.h"
#include "utils/Log.h"
#include "utils/platform/linux/DeviceMonitorKsxImpl.h"

namespace {

using vexa::DeviceDesc;
using vexa::DeviceMonitor;

// A device on the scripted bus.
struct FakeDevice {
    // Returned by fakeGetBusNumber; a name starts with it, so bus 1 with ports {2, 3} is named
    // "1.2.3".
    uint8_t bus = 1;
    std::vector<uint8_t> ports;
    int portsError = 0;  // returned by the port query instead of the ports when set
    // The defaults, vendor 0x1234 (4660 in describe) and product 1, match the filters most tests
    // use.
    int vid = 0x1234;
    int pid = 0x0001;
    // When set, fakeGetDeviceDescriptor fails with LIBUSB_ERROR_IO, and the list test expects such
    // a device to be left out.
    bool descriptorFails = false;
    // Picks what fakeGetConfigDescriptor returns: one interface with one altsetting, an error, no
    // interface, or one interface with no altsetting; only the first yields a subclass, the others
    // give -1.
    enum Config { kSubclass, kUnreadable, kNoInterface, kNoAltsetting } config = kSubclass;
    uint8_t subclass = 0;
};

// The arguments of one hotplug registration plus the handle it was given; fakeHandleEvents matches
// events against these and calls their callbacks.
struct Registration {
    int events;
    int flags;
    int vid;
    int pid;
    int deviceClass;
    libusb_hotplug_callback_fn callback;
    void* user;
    libusb_hotplug_callback_handle handle;
};

// One queued hotplug event; the device pointer must stay valid until the event has been delivered.
struct PlugEvent {
    libusb_hotplug_event type;
    FakeDevice* device;
    // Held back until the monitor has begun to stop.
    bool afterInterrupt;
};

// The bus the scripted libusb calls see: what the test sets up, and what the
// monitor did with it.
struct FakeBus {
    // Any value other than LIBUSB_SUCCESS makes fakeInit fail without setting the context.
    int initResult = LIBUSB_SUCCESS;
    // A negative value is returned by fakeGetDeviceList instead of a list.
    ssize_t listError = 0;
    bool hotplug = true;
    // Each registration asks for one nonzero event type, so the default 0 refuses none.
    int failRegistration = 0;  // event type whose registration is refused
    // A deque, so devices added later leave the earlier elements, and the handles made from their
    // addresses, where they are.
    std::deque<FakeDevice> devices;

    // Atomic because the event thread updates them while the test thread reads them; unrefFlag
    // stays -1 until a list is freed.
    std::atomic<int> exits{0};
    std::atomic<int> listCalls{0};
    std::atomic<int> listFrees{0};
    std::atomic<int> unrefFlag{-1};
    std::atomic<int> configReads{0};
    std::atomic<int> configFrees{0};
    std::atomic<int> interrupts{0};
    std::atomic<int> eventCalls{0};

    // Guards the members below; cv is signalled on each raised event and each interrupt.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Registration> registrations;
    std::vector<libusb_hotplug_callback_handle> deregistered;
    std::deque<PlugEvent> events;
    std::deque<int> eventResults;  // answered at once by the next event calls
    // Set by fakeInterrupt and cleared by the event call that reports it, so one interrupt ends
    // one wait.
    bool interrupted = false;
    timeval lastTimeout{};

    // Queues the event and wakes a waiting fakeHandleEvents.
    void raise(libusb_hotplug_event type, FakeDevice* device, bool afterInterrupt = false) {
        std::lock_guard<std::mutex> lock(mu);
        events.push_back({type, device, afterInterrupt});
        cv.notify_all();
    }
};

// The bus every fake works on; it must point at a live bus while any monitor built on fakeApi
// exists.
FakeBus* gBus = nullptr;
// Only its address is used, as the context handle fakeInit hands out.
int gContextToken;

// Undoes the cast by which FakeDevice addresses stand as libusb devices.
FakeDevice* asFake(libusb_device* device) {
    return reinterpret_cast<FakeDevice*>(device);
}

int fakeInit(libusb_context** context) {
    if (gBus->initResult != LIBUSB_SUCCESS) {
        return gBus->initResult;
    }
    *context = reinterpret_cast<libusb_context*>(&gContextToken);
    return LIBUSB_SUCCESS;
}

// Counts exits so tests can check the context is closed once, or never when init failed.
void fakeExit(libusb_context*) {
    ++gBus->exits;
}

// Returns a null-terminated array with one handle per device and the count, or listError when
// negative; the array comes from new[] and is deleted by fakeFreeDeviceList.
ssize_t fakeGetDeviceList(libusb_context*, libusb_device*** list) {
    ++gBus->listCalls;
    if (gBus->listError < 0) {
        return gBus->listError;
    }
    auto* out = new libusb_device*[gBus->devices.size() + 1];
    for (size_t i = 0; i < gBus->devices.size(); ++i) {
        out[i] = reinterpret_cast<libusb_device*>(&gBus->devices[i]);
    }
    out[gBus->devices.size()] = nullptr;
    *list = out;
    return static_cast<ssize_t>(gBus->devices.size());
}

// Records the unref flag; tests expect the monitor to pass 1.
void fakeFreeDeviceList(libusb_device** list, int unref) {
    ++gBus->listFrees;
    gBus->unrefFlag = unref;
    delete[] list;
}

// Fills only vendor and product ids; everything else is zeroed.
int fakeGetDeviceDescriptor(libusb_device* device, libusb_device_descriptor* descriptor) {
    if (asFake(device)->descriptorFails) {
        return LIBUSB_ERROR_IO;
    }
    *descriptor = {};
    descriptor->idVendor = static_cast<uint16_t>(asFake(device)->vid);
    descriptor->idProduct = static_cast<uint16_t>(asFake(device)->pid);
    return LIBUSB_SUCCESS;
}

// config is the first member, so its address is that of the whole FakeConfig, which lets
// fakeFreeConfigDescriptor delete the object it was given.
struct FakeConfig {
    libusb_config_descriptor config{};
    libusb_interface interface {};
    libusb_interface_descriptor altsetting{};
};

// Counts a read only when a descriptor is made, so equal configReads and configFrees mean each
// made descriptor was freed.
int fakeGetConfigDescriptor(libusb_device* device, uint8_t, libusb_config_descriptor** config) {
    const FakeDevice& fake = *asFake(device);
    if (fake.config == FakeDevice::kUnreadable) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    ++gBus->configReads;
    auto* made = new FakeConfig;
    made->altsetting.bInterfaceSubClass = fake.subclass;
    made->interface.altsetting = &made->altsetting;
    made->interface.num_altsetting = fake.config == FakeDevice::kNoAltsetting ? 0 : 1;
    made->config.interface = &made->interface;
    made->config.bNumInterfaces = fake.config == FakeDevice::kNoInterface ? 0 : 1;
    *config = &made->config;  // first member: the address of the whole
    return LIBUSB_SUCCESS;
}

void fakeFreeConfigDescriptor(libusb_config_descriptor* config) {
    ++gBus->configFrees;
    delete reinterpret_cast<FakeConfig*>(config);
}

uint8_t fakeGetBusNumber(libusb_device* device) {
    return asFake(device)->bus;
}

// Like libusb, reports LIBUSB_ERROR_OVERFLOW when the ports do not fit the buffer; the tests show
// the monitor's buffer holds 64 ports but not 65.
int fakeGetPortNumbers(libusb_device* device, uint8_t* ports, int length) {
    const FakeDevice& fake = *asFake(device);
    if (fake.portsError != 0) {
        return fake.portsError;
    }
    const int count = static_cast<int>(fake.ports.size());
    if (count > length) {
        return LIBUSB_ERROR_OVERFLOW;
    }
    std::copy(fake.ports.begin(), fake.ports.end(), ports);
    return count;
}

// Only the hotplug capability is ever reported, and only while bus->hotplug is true.
int fakeHasCapability(uint32_t capability) {
    return capability == LIBUSB_CAP_HAS_HOTPLUG && gBus->hotplug;
}

// Refuses a registration whose event type equals failRegistration; otherwise hands out 100 plus
// the number of earlier registrations, so handles are distinct, starting at 100.
int fakeRegister(libusb_context*, int events, int flags, int vid, int pid, int deviceClass,
                 libusb_hotplug_callback_fn callback, void* user, libusb_hotplug_callback_handle* handle) {
    std::lock_guard<std::mutex> lock(gBus->mu);
    if (events == gBus->failRegistration) {
        return LIBUSB_ERROR_NO_MEM;
    }
    *handle = static_cast<libusb_hotplug_callback_handle>(gBus->registrations.size() + 100);
    gBus->registrations.push_back({events, flags, vid, pid, deviceClass, callback, user, *handle});
    return LIBUSB_SUCCESS;
}

// Records the handle so tests can compare deregistrations with registrations.
void fakeDeregister(libusb_context*, libusb_hotplug_callback_handle handle) {
    std::lock_guard<std::mutex> lock(gBus->mu);
    gBus->deregistered.push_back(handle);
}

// An event matches when its type is in the registered mask and vendor and product are each
// MATCH_ANY or equal; the device class is not checked.
bool matches(const Registration& r, const PlugEvent& event) {
    return (r.events & event.type) != 0 && (r.vid == LIBUSB_HOTPLUG_MATCH_ANY || r.vid == event.device->vid) &&
           (r.pid == LIBUSB_HOTPLUG_MATCH_ANY || r.pid == event.device->pid);
}

// Waits for raised events or an interrupt within the given time-out and runs
// the matching callbacks on the calling (event) thread, as libusb does.
int fakeHandleEvents(libusb_context* context, timeval* timeout, int*) {
    // Counted before anything else, so tests can wait until the event loop has made at least one
    // call.
    ++gBus->eventCalls;
    std::unique_lock<std::mutex> lock(gBus->mu);
    gBus->lastTimeout = *timeout;
    // A queued result is returned at once without waiting or delivering, e.g. LIBUSB_ERROR_IO for
    // the first call in the error test.
    if (!gBus->eventResults.empty()) {
        const int result = gBus->eventResults.front();
        gBus->eventResults.pop_front();
        return result;
    }
    // Only whole seconds of the time-out are honoured; tv_usec is ignored, so the monitor's 5 s
    // waits at most 5 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout->tv_sec);
    // Stops waiting on the first event, on an interrupt, or at the deadline, whichever comes
    // first.
    while (gBus->events.empty() && !gBus->interrupted) {
        if (gBus->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            break;
        }
    }
    while (!gBus->events.empty()) {
        PlugEvent event = gBus->events.front();
        gBus->events.pop_front();
        // A held-back event waits here until stop() has interrupted the loop, so its callback runs
        // while the monitor is stopping.
        if (event.afterInterrupt) {
            while (!gBus->interrupted) {
                gBus->cv.wait(lock);
            }
        }
        // Callbacks run on a copy with mu released, since a listener may block and raise and
        // fakeInterrupt both need mu meanwhile.
        std::vector<Registration> registrations = gBus->registrations;
        lock.unlock();
        for (const Registration& r : registrations) {
            if (matches(r, event)) {
                r.callback(context, reinterpret_cast<libusb_device*>(event.device), event.type, r.user);
            }
        }
        lock.lock();
    }
    // The interrupt is reported once, after any queued events have been delivered.
    if (gBus->interrupted) {
        gBus->interrupted = false;
        return LIBUSB_ERROR_INTERRUPTED;
    }
    return LIBUSB_SUCCESS;
}

// Wakes a fakeHandleEvents waiting on cv; counted so tests see the loop was woken rather than left
// to time out.
void fakeInterrupt(libusb_context*) {
    std::lock_guard<std::mutex> lock(gBus->mu);
    ++gBus->interrupts;
    gBus->interrupted = true;
    gBus->cv.notify_all();
}

// Every entry the monitor uses is replaced; starting from realUsbApi keeps the rest real.
vexa::UsbApi fakeApi() {
    vexa::UsbApi api = vexa::realUsbApi();
    api.init = &fakeInit;
    api.exit = &fakeExit;
    api.getDeviceList = &fakeGetDeviceList;
    api.freeDeviceList = &fakeFreeDeviceList;
    api.getDeviceDescriptor = &fakeGetDeviceDescriptor;
    api.getConfigDescriptor = &fakeGetConfigDescriptor;
    api.freeConfigDescriptor = &fakeFreeConfigDescriptor;
    api.getBusNumber = &fakeGetBusNumber;
    api.getPortNumbers = &fakeGetPortNumbers;
    api.hasCapability = &fakeHasCapability;
    api.hotplugRegisterCallback = &fakeRegister;
    api.hotplugDeregisterCallback = &fakeDeregister;
    api.handleEventsTimeoutCompleted = &fakeHandleEvents;
    api.interruptEventHandler = &fakeInterrupt;
    return api;  // the real error names
}

// Runs `body` and returns what it logged.
template <typename Body>
std::string captureLog(Body body) {
    // The monitor's log goes to stdout, which is what is captured; an ASSERT failing inside body
    // returns only from body.
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

std::string describe(const DeviceDesc& d) {
    return d.name + " " + std::to_string(d.vid) + ":" + std::to_string(d.pid) + " sub" + std::to_string(d.subclass);
}

std::vector<std::string> describe(const std::vector<DeviceDesc>& list) {
    std::vector<std::string> out;
    for (const DeviceDesc& d : list) {
        out.push_back(describe(d));
    }
    return out;
}

// Records plug events as "in <desc>" / "out <desc>".
struct EventLog {
    std::mutex mu;
    std::vector<std::string> lines;

    // The listener captures this, so the EventLog must outlive the monitor's deliveries; the lock
    // is needed because they come from the event thread.
    DeviceMonitor::Listener listener() {
        return [this](DeviceDesc desc, DeviceMonitor::PlugType type) {
            std::lock_guard<std::mutex> lock(mu);
            lines.push_back((type == DeviceMonitor::PLUG_IN ? "in " : "out ") + describe(desc));
        };
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mu);
        return lines;
    }
};

class UsbMonitorTest : public testing::Test {
protected:
    void SetUp() override { gBus = &bus; }
    void TearDown() override {
        // The monitor goes first, since destroying it still calls the fakes, which read gBus.
        monitor.reset();
        gBus = nullptr;
    }
    // Replaces any earlier monitor; the implementation sees gBus as set in SetUp.
    DeviceMonitor& make() {
        monitor = std::make_unique<DeviceMonitor>(vexa::makeUsbDeviceMonitorImpl(fakeApi()));
        return *monitor;
    }

    FakeBus bus;
    std::unique_ptr<DeviceMonitor> monitor;
};

TEST(DeviceMonitorFakeTest, ListsCountDevicesWithTheAskedIds) {
    // Counts of 0 and below give 3 devices, others give that many; each name is Fake plus its
    // index and carries the asked ids.
    const std::pair<int, size_t> cases[] = {{0, 3}, {-4, 3}, {1, 1}, {11, 11}};  // count, devices
    for (const auto& c : cases) {
        DeviceMonitor monitor(vexa::makeFakeDeviceMonitorImpl(c.first));
        std::vector<std::string> listed = describe(monitor.getDeviceList(5, 6));
        ASSERT_EQ(c.second, listed.size()) << c.first;
        for (size_t i = 0; i < listed.size(); ++i) {
            EXPECT_EQ("Fake" + std::to_string(i) + " 5:6 sub0", listed[i]);
        }
        EXPECT_TRUE(monitor.addDeviceFilter(5, 6));
        EXPECT_TRUE(monitor.launch());
        monitor.stop();
    }
}

// A simulated bus file of its own, and the plug events a monitor reports.
class SimulatedBusTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in dir_ itself, so dir_ must be a writable array.
        ASSERT_NE(nullptr, mkdtemp(dir_));
        path_ = std::string(dir_) + "/bus";
    }
    void TearDown() override {
        remove(path_.c_str());
        rmdir(dir_);
    }

    // Written whole and renamed over, as the file must be.
    void write(const std::string& text) {
        // Written to a side file and renamed, so the monitor never reads a half-written bus file.
        const std::string next = path_ + ".next";
        FILE* f = fopen(next.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs(text.c_str(), f);
        fclose(f);
        ASSERT_EQ(0, rename(next.c_str(), path_.c_str()));
    }

    void record(DeviceMonitor& monitor) {
        monitor.registerListen([this](DeviceDesc desc, DeviceMonitor::PlugType type) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back((type == DeviceMonitor::PLUG_IN ? "in " : "out ") + desc.name);
        });
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    char dir_[32] = "/tmp/vexa_sim_bus.XXXXXX";
    std::string path_;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// The simulated bus: the list keeps the fake names the file lists, and once
// launched each change of the file is reported as plug events.
TEST_F(SimulatedBusTest, ListsAndReportsWhatItsFileSays) {
    // With count 3 the listed names are trimmed, kept only below Fake3 and ordered, as the next
    // lines show: Fake9 is dropped.
    DeviceMonitor monitor(vexa::makeFakeDeviceMonitorImpl(3, path_));
    EXPECT_TRUE(monitor.getDeviceList(5, 6).empty()) << "no file: an empty bus";
    write("Fake2\nFake9\n  Fake0  \n");
    EXPECT_EQ((std::vector<std::string>{"Fake0 5:6 sub0", "Fake2 5:6 sub0"}), describe(monitor.getDeviceList(5, 6)));

    record(monitor);
    ASSERT_TRUE(monitor.launch());
    // Waits until at least count events have been recorded.
    auto seen = [&](size_t count) { return vexa_test::eventually([&] { return events().size() >= count; }); };
    // From {Fake0, Fake2} to {Fake1, Fake2}: "out Fake0" then "in Fake1", two events.
    write("Fake1\nFake2\n");
    ASSERT_TRUE(seen(2));
    write("Fake1\nFake2\n");  // unchanged: no event
    // Both remaining devices leave, bringing the total to four.
    write("");
    ASSERT_TRUE(seen(4));
    monitor.stop();
    write("Fake0\n");  // stopped: not followed any more
    // Gives a stopped monitor time to report wrongly, should it still poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ((std::vector<std::string>{"out Fake0", "in Fake1", "out Fake1", "out Fake2"}), events());
}

// A bus file that is there but cannot be read (this process is out of
// descriptors) is no bus without devices: none leaves, and a real change
// after it is reported alone.
TEST_F(SimulatedBusTest, AFileThatCannotBeReadLosesNoDevice) {
    write("Fake0\n");
    DeviceMonitor monitor(vexa::makeFakeDeviceMonitorImpl(3, path_));
    record(monitor);
    ASSERT_TRUE(monitor.launch());

    // No descriptor above the lowest free one may be opened for a while: the
    // monitor's polls meanwhile find the file unreadable.
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    // dup returns the lowest free descriptor, e.g. 5 when 0 to 4 are open; a soft limit of 5 then
    // lets no new descriptor open.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));
    // The monitor polls the file meanwhile and cannot open it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Restored before the write, which itself has to open files.
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));

    write("Fake0\nFake1\n");
    EXPECT_TRUE(vexa_test::eventually([&] {
        const std::vector<std::string> seen = events();
        return !seen.empty() && seen.back() == "in Fake1";
    }));
    monitor.stop();
    // The unreadable polls produced no "out Fake0"; only the real change shows.
    EXPECT_EQ((std::vector<std::string>{"in Fake1"}), events());
}

TEST_F(UsbMonitorTest, FakeModeReplacesAndClosesTheUsbImplementation) {
    bus.devices.push_back(FakeDevice{});
    DeviceMonitor& m = make();
    // Switching to fake mode closes the USB context at once and lists two fake names without
    // listing the bus.
    m.setFakeMode(2);
    EXPECT_EQ(1, bus.exits);
    EXPECT_EQ((std::vector<std::string>{"Fake0 7:0 sub0", "Fake1 7:0 sub0"}), describe(m.getDeviceList(7, 0)));
    EXPECT_EQ(0, bus.listCalls);
}

TEST(DeviceMonitorTest, ListenersRunInIdOrderUntilUnregistered) {
    DeviceMonitor monitor(vexa::makeFakeDeviceMonitorImpl(1));
    std::vector<std::string> calls;
    auto recorder = [&calls](const char* tag) {
        return [&calls, tag](DeviceDesc desc, DeviceMonitor::PlugType type) {
            calls.push_back(std::string(tag) + (type == DeviceMonitor::PLUG_IN ? " in " : " out ") + desc.name);
        };
    };
    // Ids grow with each registration; listeners run in that order.
    const uint64_t a = monitor.registerListen(recorder("a"));
    const uint64_t b = monitor.registerListen(recorder("b"));
    const uint64_t c = monitor.registerListen(recorder("c"));
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    monitor.unregisterListen(b);
    // An id never handed out is ignored.
    monitor.unregisterListen(c + 100);  // unknown: nothing happens
    // The fields are name, vendor, product and subclass, as describe prints them.
    monitor.notifyPluginDevice(DeviceDesc{"1.2", 1, 2, 3});
    monitor.notifyPlugoutDevice(DeviceDesc{"1.3", 1, 2, 3});
    EXPECT_EQ((std::vector<std::string>{"a in 1.2", "c in 1.2", "a out 1.3", "c out 1.3"}), calls);
}

TEST(DeviceMonitorTest, WithoutImplementationEverythingFails) {
    // A monitor without implementation refuses filters and launches, lists nothing, and stop is
    // harmless.
    DeviceMonitor monitor(nullptr);
    EXPECT_FALSE(monitor.addDeviceFilter(1, 2));
    EXPECT_FALSE(monitor.launch());
    EXPECT_TRUE(monitor.getDeviceList(1, 2).empty());
    monitor.stop();
}

TEST_F(UsbMonitorTest, NamesFollowBusAndPortPath) {
    // A bus number followed by 64 ".1" ports, the deepest path that still gets a name.
    std::string deepest = "4";  // 64 ports fit the query exactly
    for (int i = 0; i < 64; ++i) {
        deepest += ".1";
    }
    struct Case {
        uint8_t bus;
        std::vector<uint8_t> ports;
        int portsError;
        std::string expected;
    };
    const Case cases[] = {
        {1, {2, 3}, 0, "1.2.3"},
        {3, {1, 4, 2}, 0, "3.1.4.2"},
        {2, {}, 0, "2"},
        {1, {10, 255}, 0, "1.10.255"},
        {5, {}, LIBUSB_ERROR_NOT_FOUND, "5"},
        {4, std::vector<uint8_t>(64, 1), 0, deepest},
        {4, std::vector<uint8_t>(65, 1), 0, ""},  // listed all the same
    };
    for (const Case& c : cases) {
        FakeDevice d;
        d.bus = c.bus;
        d.ports = c.ports;
        d.portsError = c.portsError;
        bus.devices.push_back(d);
    }
    // Product 1 matches every device here, which all keep the default ids.
    std::vector<DeviceDesc> list = make().getDeviceList(0x1234, 1);
    // The 65-port device is listed with an empty name rather than dropped.
    ASSERT_EQ(std::size(cases), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(cases[i].expected, list[i].name) << "case " << i;
    }
}

// Subclass comes from the first altsetting of the first interface; -1 when the descriptor is
// unreadable or either is missing.
TEST_F(UsbMonitorTest, SubclassComesFromTheFirstInterfaceAndDescriptorsAreFreed) {
    struct Case {
        FakeDevice::Config config;
        uint8_t subclass;
        int expected;
    };
    const Case cases[] = {
        {FakeDevice::kSubclass, 42, 42},  {FakeDevice::kSubclass, 255, 255}, {FakeDevice::kSubclass, 0, 0},
        {FakeDevice::kUnreadable, 9, -1}, {FakeDevice::kNoInterface, 9, -1}, {FakeDevice::kNoAltsetting, 9, -1},
    };
    for (const Case& c : cases) {
        FakeDevice d;
        // A distinct port per device keeps their names apart.
        d.ports = {static_cast<uint8_t>(bus.devices.size())};
        d.config = c.config;
        d.subclass = c.subclass;
        bus.devices.push_back(d);
    }
    std::vector<DeviceDesc> list = make().getDeviceList(0x1234, 0);
    ASSERT_EQ(std::size(cases), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(cases[i].expected, list[i].subclass) << "case " << i;
    }
    EXPECT_EQ(bus.configReads, bus.configFrees);
    // One listing means one list freed, with unref set.
    EXPECT_EQ(1, bus.listFrees);
    EXPECT_EQ(1, bus.unrefFlag);
}

TEST_F(UsbMonitorTest, ListFiltersByVendorAndProductAndCarriesTheAskedIds) {
    auto device = [](uint8_t port, int vid, int pid, bool descriptorFails) {
        FakeDevice d;
        d.ports = {port};
        d.vid = vid;
        d.pid = pid;
        d.descriptorFails = descriptorFails;
        return d;
    };
    // The fourth device matches 0x1234:1 but its descriptor fails, so it never appears.
    bus.devices = {device(1, 0x1234, 0x0001, false), device(2, 0x1234, 0x0002, false), device(3, 0x9999, 0x0001, false),
                   device(4, 0x1234, 0x0001, true)};
    struct Case {
        int vid;
        int pid;
        std::vector<std::string> expected;
    };
    // Listed descriptions carry the asked product, so pid 0 shows as 4660:0 for both products of
    // vendor 0x1234.
    const Case cases[] = {
        {0x1234, 0x0001, {"1.1 4660:1 sub0"}},
        {0x1234, 0, {"1.1 4660:0 sub0", "1.2 4660:0 sub0"}},  // pid 0: every product
        {0x9999, 0x0002, {}},
        {0x5555, 0, {}},
    };
    DeviceMonitor& m = make();
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, describe(m.getDeviceList(c.vid, c.pid))) << c.vid << ":" << c.pid;
    }
    // Every list fetched was freed, across all four listings.
    EXPECT_EQ(bus.listCalls, bus.listFrees);

    // A failing list query gives an empty result.
    bus.listError = LIBUSB_ERROR_NO_MEM;
    EXPECT_TRUE(m.getDeviceList(0x1234, 0).empty());
}

// Each filter registers an arrive and a leave callback, in that order, with flags 0 and any class;
// after a launch a second launch and new filters are refused, logging two lines.
TEST_F(UsbMonitorTest, LaunchRegistersEveryFilterOnceAndRefusesASecondLaunch) {
    DeviceMonitor& m = make();
    ASSERT_TRUE(m.addDeviceFilter(0x1234, 0x0001));
    ASSERT_TRUE(m.addDeviceFilter(0x4321, 0));
    ASSERT_TRUE(m.launch());
    const std::string log = captureLog([&] {
        EXPECT_FALSE(m.launch());
        EXPECT_FALSE(m.addDeviceFilter(1, 1));
    });
    EXPECT_EQ(2u, vexa_test::splitLines(log).size()) << log;
    EXPECT_NE(std::string::npos, log.find("Error: device monitor is already launched"));
    {
        std::lock_guard<std::mutex> lock(bus.mu);
        const int arrived = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
        const int left = LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
        const std::vector<std::vector<int>> expected = {
            {arrived, 0, 0x1234, 1}, {left, 0, 0x1234, 1}, {arrived, 0, 0x4321, 0}, {left, 0, 0x4321, 0}};
        ASSERT_EQ(expected.size(), bus.registrations.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const Registration& r = bus.registrations[i];
            EXPECT_EQ(expected[i], (std::vector<int>{r.events, r.flags, r.vid, r.pid})) << i;
            EXPECT_EQ(LIBUSB_HOTPLUG_MATCH_ANY, r.deviceClass);
        }
    }
    // The loop must be waiting in an event call for stop's interrupt to be seen waking it.
    ASSERT_TRUE(vexa_test::eventually([&] { return bus.eventCalls > 0; }));
    const std::string stopLog = captureLog([&] { m.stop(); });
    EXPECT_EQ(std::string::npos, stopLog.find("Error")) << stopLog;
    std::lock_guard<std::mutex> lock(bus.mu);
    EXPECT_EQ(5, bus.lastTimeout.tv_sec);
    // All four registrations are undone by stop.
    EXPECT_EQ(4u, bus.deregistered.size());
    EXPECT_EQ(1, bus.interrupts);  // woken, not left to sleep out its time-out
    EXPECT_EQ(1, bus.exits);
}

// Each refused launch undoes any registration it made, never starts the event loop, and leaves the
// monitor able to list and take filters; the context is closed once, when the monitor is
// destroyed.
TEST_F(UsbMonitorTest, RefusedLaunchesLeaveNoCallbackAndKeepTheList) {
    struct Case {
        bool filter;
        bool hotplug;
        int failRegistration;
        const char* line;
    };
    const Case cases[] = {
        {false, true, 0, "Please add device filter before launch device monitor"},
        {true, false, 0, "Warn: Hotplug capabilites are not supported on this platform"},
        {true, true, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, "Error: register device arrive callback failed"},
        {true, true, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, "Error: register device left callback failed"},
    };
    for (const Case& c : cases) {
        FakeBus fresh;
        fresh.devices.push_back(FakeDevice{});
        fresh.hotplug = c.hotplug;
        fresh.failRegistration = c.failRegistration;
        // Each case uses its own bus; the fixture's bus is not touched here.
        gBus = &fresh;
        {
            DeviceMonitor m(vexa::makeUsbDeviceMonitorImpl(fakeApi()));
            if (c.filter) {
                m.addDeviceFilter(0x1234, 1);
            }
            const std::string log = captureLog([&] { EXPECT_FALSE(m.launch()) << c.line; });
            EXPECT_NE(std::string::npos, log.find(c.line)) << log;
            EXPECT_EQ(1u, m.getDeviceList(0x1234, 1).size()) << c.line;
            EXPECT_TRUE(m.addDeviceFilter(0x1234, 2)) << c.line;  // not launched
            std::lock_guard<std::mutex> lock(fresh.mu);
            EXPECT_EQ(fresh.registrations.size(), fresh.deregistered.size()) << c.line;
        }
        EXPECT_EQ(0, fresh.eventCalls) << c.line;
        EXPECT_EQ(1, fresh.exits) << c.line;
    }
}

TEST_F(UsbMonitorTest, StopWhenNeverLaunchedDoesNothing) {
    bus.devices.push_back(FakeDevice{});
    DeviceMonitor& m = make();
    m.addDeviceFilter(0x1234, 1);
    m.stop();
    m.stop();
    EXPECT_EQ(0, bus.exits);
    EXPECT_EQ(0, bus.interrupts);
    EXPECT_EQ(1u, m.getDeviceList(0x1234, 1).size());
    EXPECT_TRUE(m.launch());
}

// tooDeep gets no name and is skipped; otherVendor matches no registration and so never reaches a
// callback; delivered events carry the device's own ids and subclass.
TEST_F(UsbMonitorTest, PlugEventsCarryTheDevicesOwnIdsAndSkipUnnamedDevices) {
    FakeDevice plugged;
    plugged.bus = 2;
    plugged.ports = {1, 5};
    plugged.pid = 7;
    plugged.subclass = 3;
    FakeDevice tooDeep = plugged;
    tooDeep.ports = std::vector<uint8_t>(65, 1);
    FakeDevice otherVendor = plugged;
    otherVendor.vid = 0x9999;

    DeviceMonitor& m = make();
    EventLog events;
    m.registerListen(events.listener());
    m.addDeviceFilter(0x1234, 7);
    ASSERT_TRUE(m.launch());
    bus.raise(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, &tooDeep);
    bus.raise(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, &otherVendor);
    bus.raise(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, &plugged);
    bus.raise(LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, &plugged);
    const std::vector<std::string> expected = {"in 2.1.5 4660:7 sub3", "out 2.1.5 4660:7 sub3"};
    EXPECT_TRUE(vexa_test::eventually([&] { return events.snapshot().size() >= expected.size(); }));
    // Destroying the launched monitor stops it and closes the context.
    monitor.reset();  // the destructor stops a launched monitor
    EXPECT_EQ(expected, events.snapshot());
    EXPECT_EQ(1, bus.exits);
    EXPECT_EQ(bus.configReads, bus.configFrees);
}

TEST_F(UsbMonitorTest, EventLoopErrorsAreLoggedAndTheLoopGoesOn) {
    // Only the first event call fails; later calls wait normally, so the loop must keep calling.
    bus.eventResults = {LIBUSB_ERROR_IO};
    DeviceMonitor& m = make();
    m.addDeviceFilter(0x1234, 1);
    const std::string log = captureLog([&] {
        ASSERT_TRUE(m.launch());
        ASSERT_TRUE(vexa_test::eventually([&] { return bus.eventCalls >= 2; }));
        m.stop();
    });
    EXPECT_NE(std::string::npos, log.find("Error: libusb_handle_events() failed, error=LIBUSB_ERROR_IO")) << log;
}

// A plug event that reaches the monitor while stop() runs must neither
// deadlock the join nor reach a listener.
TEST_F(UsbMonitorTest, StopDuringDeliveryNeitherDeadlocksNorDeliversLateEvents) {
    // Named 1.1 and 1.2 by their single ports on bus 1.
    FakeDevice first;
    first.ports = {1};
    FakeDevice late;
    late.ports = {2};

    DeviceMonitor& m = make();
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool stopCalled = false;
    std::vector<std::string> seen;
    // The listener blocks until stopCalled, holding the event thread inside a delivery.
    m.registerListen([&](DeviceDesc desc, DeviceMonitor::PlugType) {
        std::unique_lock<std::mutex> lock(mu);
        seen.push_back(desc.name);
        entered = true;
        cv.notify_all();
        while (!stopCalled) {
            cv.wait(lock);
        }
    });
    m.addDeviceFilter(0x1234, 1);
    ASSERT_TRUE(m.launch());
    bus.raise(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, &first);
    // Held back until stop() interrupts the loop, so its callback runs while stop is under way.
    bus.raise(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, &late, true);
    {
        std::unique_lock<std::mutex> lock(mu);
        while (!entered) {
            cv.wait(lock);
        }
        // Released before stop() runs: the first delivery ends, and the late event then waits for
        // the interrupt.
        stopCalled = true;
        cv.notify_all();
    }
    auto stopped = std::async(std::launch::async, [&] { m.stop(); });
    if (stopped.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "stop() deadlocked with a plug event in delivery";
        // A joinable stuck thread would abort in its destructor, so the process ends here instead.
        std::_Exit(1);  // the stuck threads cannot be joined
    }
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(std::vector<std::string>{"1.1"}, seen);
    EXPECT_EQ(1, bus.exits);
}

// An implementation whose event thread raises one more plug event while
// stop() waits for that thread.
class LateEventImpl : public vexa::DeviceMonitorImpl {
public:
    // Stops a thread left running so its destructor does not terminate the process.
    ~LateEventImpl() override {
        if (thread_.joinable()) {
            stop();
        }
    }
    void setParent(DeviceMonitor* parent) override { parent_ = parent; }
    void addDeviceFilter(int, int) override {}
    bool launch() override {
        // The thread raises its event only after stop() has asked it to end, i.e. while stop() is
        // joining it.
        thread_ = std::thread([this, stopping = stopRequested_.get_future()] {
            stopping.wait();
            parent_->notifyPluginDevice(DeviceDesc{"late", 1, 2, 3});
        });
        return true;
    }
    // Sets the promise, then joins; stop() can run once per launch.
    void stop() override {
        stopRequested_.set_value();
        thread_.join();
    }
    std::vector<DeviceDesc> getDeviceList(int, int) override { return {}; }

private:
    DeviceMonitor* parent_ = nullptr;
    std::promise<void> stopRequested_;
    std::thread thread_;
};

// stop() must join without holding the monitor's lock, or the late notifyPluginDevice would block
// and the join never end; the late event is dropped.
TEST(DeviceMonitorTest, StopJoinsWithoutTheLockAndDropsEventsRaisedMeanwhile) {
    DeviceMonitor monitor(std::make_unique<LateEventImpl>());
    EventLog events;
    monitor.registerListen(events.listener());
    ASSERT_TRUE(monitor.launch());
    auto stopped = std::async(std::launch::async, [&] { monitor.stop(); });
    if (stopped.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "stop() joined the event thread while holding the lock";
        std::_Exit(1);  // the stuck threads cannot be joined
    }
    EXPECT_TRUE(events.snapshot().empty());
    // Stopped, the monitor delivers again (to tests calling it directly).
    monitor.notifyPlugoutDevice(DeviceDesc{"after", 1, 2, 3});
    EXPECT_EQ(std::vector<std::string>{"out after 1:2 sub3"}, events.snapshot());
}

// A failed init is logged with the libusb error name; the monitor then lists nothing, accepts
// filters, refuses to launch, and never calls exit on a context it never got.
TEST_F(UsbMonitorTest, FailedInitialisationListsNothingAndNeverLaunches) {
    bus.initResult = LIBUSB_ERROR_OTHER;
    bus.devices.push_back(FakeDevice{});
    const std::string log = captureLog([&] { make(); });
    EXPECT_NE(std::string::npos, log.find("Error: libusb initialise failed (LIBUSB_ERROR_OTHER)")) << log;
    DeviceMonitor& m = *monitor;
    EXPECT_TRUE(m.getDeviceList(0x1234, 1).empty());
    EXPECT_TRUE(m.addDeviceFilter(0x1234, 1));
    EXPECT_FALSE(m.launch());
    m.stop();
    monitor.reset();
    EXPECT_EQ(0, bus.listCalls);
    EXPECT_TRUE(bus.registrations.empty());
    EXPECT_EQ(0, bus.eventCalls);
    EXPECT_EQ(0, bus.exits);
}

// The real library on a machine without accelerators: whatever it finds,
// nothing crashes or hangs.
TEST(DeviceMonitorUsbTest, RealLibraryStartsAndStops) {
    // The default constructor uses the real library; vendor 0xfffe matches no device on the test
    // machine.
    DeviceMonitor monitor;
    EXPECT_TRUE(monitor.getDeviceList(0xfffe, 0xfffe).empty());
    monitor.addDeviceFilter(0xfffe, 0xfffe);
    monitor.launch();
    monitor.stop();
}

}  // namespace
