// Simulated accelerators behind the device-access calls; see
// include/rudo/rudo_vexa.h for the behaviour callers can rely on.
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rudo/rudo_graph_file.h"
#include "rudo/rudo_standin.h"
#include "rudo/rudo_vexa.h"
#include "utils/ThreadAnnotations.h"

#ifndef RETURN_CAPABILITY
// Tells the thread-safety analysis that mutex() returns mutex_, so a lock taken through
// lib.mutex() satisfies REQUIRES(lib.mutex()) on the free helpers below.
#define RETURN_CAPABILITY(x) VEXA_THREAD_ANNOTATION(lock_returned(x))
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The thermal block a device reports: a float temperature, an int32 throttling level, then zeros
// up to 100 bytes.
constexpr uint32_t kThermalStatsSize = 100;
// The largest memory_mib a device line accepts. 4095 << 20 = 4293918720 bytes still fits the
// uint32 that RD_RO_DEVICE_MEMORY_SIZE reports, while 4096 << 20 would wrap to 0.
constexpr uint32_t kMaxDeviceMemoryMiB = 4095;

// One device line of the configuration, or one default device. The parser or defaultDevices fills
// in name and id; the other fields keep these defaults unless the line sets them.
struct DeviceConfig {
    std::string name;
    uint32_t id = 0;
    uint32_t memoryMiB = 512;
    float temperature = 40.0f;
    int32_t throttling = 0;
    uint32_t latencyUs = 0;
};

// One failure rule, from a configuration "fail" line or a test control. seen and fired keep
// counting across calls until the rules are cleared or reloaded.
struct FailRule {
    std::string call;     // function name or "*"
    std::string device;   // empty: any device
    uint32_t nth = 0;     // 0: every matching call
    uint32_t every = 0;   // > 0: every every-th matching call
    uint32_t times = 0;   // > 0: fires at most this often
    int64_t option = -1;  // >= 0: only calls with this option
    int64_t length = -1;  // >= 0: the call reports this length
    rdStatus_t status = RD_ERROR;
    // Matching calls counted so far, including those on which this rule did not fire; nth and
    // every are compared against it.
    uint32_t seen = 0;
    // Failures this rule has produced so far; once it reaches times, the rule stays silent.
    uint32_t fired = 0;
};

// What the rules make of one call: a status to fail with, or a length the
// call reports in place of the true one.
struct Injection {
    // RD_OK lets the call go on, possibly with a length override.
    rdStatus_t status = RD_OK;
    bool setsLength = false;
    uint32_t length = 0;
};

struct Session;

// One configured accelerator; lives until the next reload.
struct Device {
    DeviceConfig config;
    // A Device and its Session point at each other. This link is dropped by close, reset, leaving
    // the bus or reload, and only then can rdDeviceOpenBooted open the device again.
    std::shared_ptr<Session> session;  // the current opening, if any
    // Shared by every graph on the device, so inferences on different graphs of one device follow
    // each other in time. A reset clears it.
    Clock::time_point busyUntil;       // end of the last inference queued
    // Counted by resetDevice. Devices are rebuilt on load, so the count restarts at 0 after a
    // reload.
    int resets = 0;
};

// One opening of a device: the object behind a device handle. Graphs and
// fifos made on it keep it, so a reset or close reaches them all.
struct Session {
    // A session starts kOpen and leaves it for kClosed (close), kReset (reset or reload) or kGone
    // (noticeSimBus). No state leads back to kOpen; opening the device again makes a new Session.
    enum State { kOpen, kClosed, kReset, kGone };
    explicit Session(std::shared_ptr<Device> d) : device(std::move(d)) {}
    std::shared_ptr<Device> device;
    State state = kOpen;
    // The sum of the footprints of graphs allocated on this opening. rdGraphAllocate keeps it
    // within the device's memory, and a new opening starts at 0.
    uint64_t memoryUsed = 0;  // bytes
    // Last value set through RD_RW_ENABLE_ASYNC_DMA, 0 or 1.
    int32_t asyncDma = 1;
};

struct Graph {
    std::string name;
    // Set through RD_RW_GRAPH_EXECUTORS_NUM, accepted only while the graph is unallocated.
    int32_t executors = 0;
    std::shared_ptr<Session> session;  // set by allocation
    // Header fields parsed from the graph file at allocation; they keep the GraphFileInfo defaults
    // until then.
    rudo::GraphFileInfo info;
    // Inferences queued on this graph, reported in RD_RO_GRAPH_DEBUG_INFO.
    uint64_t inferences = 0;
};

// Memory of fifo elements: whole pages, given back to the system when freed.
class Pages {
public:
    // An empty Pages has a null data() and size 0, like one that has been moved from.
    Pages() = default;
    // Empty when no memory is left.
    explicit Pages(size_t size) {
        // Size 0 is treated as a failed mapping, because mmap refuses a zero length; the object
        // then stays empty.
        void* pages =
            size == 0 ? MAP_FAILED : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED)
            return;
        // Huge pages are asked for only when the block spans at least one 2 MiB page. The kernel
        // may ignore the advice, and the mapping works either way.
        if (size >= kHugePageBytes)
            madvise(pages, size, MADV_HUGEPAGE);  // a few faults instead of thousands at first use
        data_ = static_cast<uint8_t*>(pages);
        size_ = size;
    }
    // Leaves other empty, so only one object ever unmaps the memory.
    Pages(Pages&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    // Swapping hands this object's old pages to other, and other's destructor unmaps them.
    Pages& operator=(Pages&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }
    ~Pages() {
        if (data_ != nullptr)
            munmap(data_, size_);
    }
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    static constexpr size_t kHugePageBytes = size_t(2) << 20;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// An input, from its write until its result is read: the result is made
// from it as it is read, straight into the reader's memory.
struct Element {
    // Exactly the input's size in bytes; readElem takes data.size() as the input size of the
    // result it computes.
    Pages data;
    // Handed back to the reader together with the result.
    uint64_t userParam = 0;
    // In an input fifo this is the write time. rdGraphQueueInference overwrites it with the time
    // the simulated inference ends, and readElem does not hand the element out before then.
    Clock::time_point readyAt;
};

// Element memory unused since `since`.
struct Spare {
    // Pages of one finished element; takePages reuses them only for an element of exactly their
    // size.
    Pages pages;
    // When keepPages stored them. dropIdleSpares frees them once they are a second old.
    Clock::time_point since;
};

struct Fifo {
    std::string name;
    int type = RD_FIFO_HOST_RO;
    std::shared_ptr<Session> session;  // set by allocation
    // From descriptor->totalSize at binding, which rdFifoAllocate rejects when 0, so a bound fifo
    // never has 0-byte elements.
    uint32_t elementSize = 0;
    // Elements the fifo holds at most. Writers and rdGraphQueueInference wait while it is reached.
    uint32_t capacity = 0;
    std::deque<Element> elements;
    // Set by rdFifoDestroy and reload. A waiter that still holds the shared_ptr sees it and
    // returns RD_INVALID_HANDLE.
    bool destroyed = false;
    // Its waiters only: a change to another fifo wakes none of them.
    std::condition_variable_any changed;
};

// Handles are keys into these maps, never addresses: a stale handle finds
// nothing instead of freed memory. Keys are never reused.
template <typename T>
using Registry = std::map<uintptr_t, std::shared_ptr<T>>;

// memcpy reads the caller's 4 bytes whatever their alignment.
int32_t readInt(const void* data) {
    int32_t value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

// Fixed-size values: a capacity below sizeof(T) fails with RD_INVALID_BUFFER_SIZE and nothing
// written; a larger capacity is reduced to sizeof(T).
template <typename T>
rdStatus_t writeScalar(T value, void* data, uint32_t* length) {
    if (data == nullptr || length == nullptr)
        return RD_INVALID_PARAMETERS;
    if (*length < sizeof(T))
        return RD_INVALID_BUFFER_SIZE;
    std::memcpy(data, &value, sizeof(T));
    *length = sizeof(T);
    return RD_OK;
}

// Variable-length parts are cut to the caller's capacity.
rdStatus_t writeBytes(const std::vector<uint8_t>& bytes, void* data, uint32_t* length) {
    // A null buffer is accepted only with capacity 0, which copies nothing and reports 0.
    if (length == nullptr || (data == nullptr && *length > 0))
        return RD_INVALID_PARAMETERS;
    // With 100 thermal bytes, capacity 40 copies 40 bytes and reports 40; capacity 200 copies all
    // 100 and reports 100.
    uint32_t n = std::min<uint32_t>(*length, static_cast<uint32_t>(bytes.size()));
    if (n > 0)
        std::memcpy(data, bytes.data(), n);
    *length = n;
    return RD_OK;
}

// out[j] = in[j] * 3 + first + j (mod 256), one vector of bytes at a time.
template <typename Bytes>
inline void transformLanes(const uint8_t* in, uint8_t* out, uint32_t n, uint8_t first) {
    // 16 or 32 lanes, one output byte per lane.
    constexpr uint32_t kLanes = sizeof(Bytes);
    Bytes index;
    // Lane k holds the position term first + k for the first chunk.
    for (uint32_t k = 0; k < kLanes; ++k)
        index[k] = static_cast<uint8_t>(first + k);
    uint32_t j = 0;
    // Only whole vectors here; the loop at the end handles the remaining bytes one at a time.
    for (; j + kLanes <= n; j += kLanes) {
        Bytes v;
        std::memcpy(&v, in + j, sizeof v);
        // Lane arithmetic on uint8 vectors wraps mod 256, so v + v + v equals in * 3 mod 256
        // without a multiply.
        v = v + v + v + index;
        std::memcpy(out + j, &v, sizeof v);
        // Every lane moves on by one vector width; the wrap mod 256 keeps it equal to the output
        // position mod 256.
        index += static_cast<uint8_t>(kLanes);
    }
    // The same formula byte by byte; the cast keeps the result mod 256.
    for (; j < n; ++j)
        out[j] = static_cast<uint8_t>(in[j] * 3u + first + j);
}

// GCC/Clang vector types: arithmetic on them is element-wise over uint8_t.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));
typedef uint8_t Bytes32 __attribute__((vector_size(32)));

#if defined(__x86_64__)
// Sixteen bytes a step leave the pass at half the speed of a copy where
// the bytes are in cache; thirty-two keep up with it.
__attribute__((target("avx2"))) void transformSpanWide(const uint8_t* in, uint8_t* out, uint32_t n, uint8_t first) {
    // Only this function is compiled for AVX2, so the rest of the file still runs on any x86-64
    // CPU. transformSpan calls it only after a runtime check.
    transformLanes<Bytes32>(in, out, n, first);
}

void transformSpan(const uint8_t* in, uint8_t* out, uint32_t n, uint8_t first) {
    // The CPU is probed once, on the first call; initialising a static local is thread-safe.
    static const bool wide = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    if (wide)
        transformSpanWide(in, out, n, first);
    else
        transformLanes<Bytes16>(in, out, n, first);
}
#else
// Other architectures use 16-byte vectors, which the compiler lowers to the instructions the
// target has.
void transformSpan(const uint8_t* in, uint8_t* out, uint32_t n, uint8_t first) {
    transformLanes<Bytes16>(in, out, n, first);
}
#endif

// out[i] = in[i % inSize] * 3 + i (mod 256), one pass over the output: as
// fast as the memory, so that what is measured through the stand-in is the
// caller.
void computeOutput(const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize) {
    // Example with inSize 4 and outSize 10: spans at base 0, 4 and 8 with lengths 4, 4 and 2. The
    // base mod 256 carries the position on, so out[8] = in[0]*3 + 8, and base 300 passes first 44.
    // For input 10,20,30,40 and outSize 6 the result is 30,61,92,123,34,65. inSize must not be 0,
    // or base never advances.
    for (uint32_t base = 0; base < outSize; base += inSize)
        transformSpan(in, out + base, std::min(inSize, outSize - base), static_cast<uint8_t>(base));
}

// Base 0, so "0x10" reads as 16 and "010" as 8. Trailing characters, overflow (errno set) or a
// value outside [min, max] is rejected. On failure *value is left untouched.
bool parseNumber(const std::string& text, long long min, long long max, long long* value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long long parsed = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || parsed < min || parsed > max)
        return false;
    *value = parsed;
    return true;
}

// position becomes the default id, and id= overrides it. A word without '=', an unknown key or a
// bad value fails the line, because a failed parseNumber falls through to the final else. A
// repeated key keeps its last value.
bool parseDeviceLine(std::istringstream& words, size_t position, DeviceConfig* device) {
    if (!(words >> device->name))
        return false;
    device->id = static_cast<uint32_t>(position);
    std::string word;
    while (words >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos)
            return false;
        std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        long long n = 0;
        if (key == "temperature") {
            char* end = nullptr;
            // Any float is accepted. Only an empty value or trailing characters after the number
            // are rejected.
            device->temperature = std::strtof(value.c_str(), &end);
            if (value.empty() || *end != '\0')
                return false;
        } else if (key == "id" && parseNumber(value, 0, 0xffffffffLL, &n)) {
            device->id = static_cast<uint32_t>(n);
        } else if (key == "memory_mib" && parseNumber(value, 0, kMaxDeviceMemoryMiB, &n)) {
            device->memoryMiB = static_cast<uint32_t>(n);
        } else if (key == "throttling" && parseNumber(value, INT32_MIN, INT32_MAX, &n)) {
            device->throttling = static_cast<int32_t>(n);
        } else if (key == "latency_us" && parseNumber(value, 0, 0x7fffffffLL, &n)) {
            device->latencyUs = static_cast<uint32_t>(n);
        } else {
            return false;
        }
    }
    return true;
}

// Parses the words after "fail". Unknown keys, words without '=' and out-of-range values fail the
// line; a repeated key keeps its last value.
bool parseFailLine(std::istringstream& words, FailRule* rule) {
    if (!(words >> rule->call))
        return false;
    std::string word;
    bool statusGiven = false;
    while (words >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos)
            return false;
        std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        long long n = 0;
        // An empty device= is rejected, so an empty device in a rule always means any device.
        if (key == "device" && !value.empty()) {
            rule->device = value;
        } else if (key == "nth" && parseNumber(value, 0, 0xffffffffLL, &n)) {
            rule->nth = static_cast<uint32_t>(n);
        } else if (key == "every" && parseNumber(value, 1, 0xffffffffLL, &n)) {
            rule->every = static_cast<uint32_t>(n);
        } else if (key == "times" && parseNumber(value, 1, 0xffffffffLL, &n)) {
            rule->times = static_cast<uint32_t>(n);
        } else if (key == "option" && parseNumber(value, 0, INT32_MAX, &n)) {
            rule->option = n;
        } else if (key == "length" && parseNumber(value, 0, 0xffffffffLL, &n)) {
            rule->length = n;
        } else if (key == "status" && parseNumber(value, INT32_MIN, INT32_MAX, &n)) {
            rule->status = static_cast<rdStatus_t>(n);
            statusGiven = true;
        } else {
            return false;
        }
    }
    // A rule that only changes the length lets the call succeed.
    if (rule->length >= 0 && !statusGiven)
        rule->status = RD_OK;
    // nth and every together are refused; nth=0 counts as not given, so "nth=0 every=5" passes.
    return rule->nth == 0 || rule->every == 0;
}

struct Configuration {
    std::vector<DeviceConfig> devices;
    std::vector<FailRule> rules;
};

// Fake0, Fake1 and Fake2 with ids 1 to 3; every other field keeps the DeviceConfig defaults.
std::vector<DeviceConfig> defaultDevices() {
    std::vector<DeviceConfig> devices(3);
    for (size_t i = 0; i < devices.size(); ++i) {
        devices[i].name = "Fake" + std::to_string(i);
        devices[i].id = static_cast<uint32_t>(i + 1);
    }
    return devices;
}

// False (reported on stderr) for an unreadable file or a bad line.
bool readConfiguration(Configuration* config) {
    // Without the variable the result is the three default devices and no rules. The first device
    // line of a file drops the defaults.
    config->devices = defaultDevices();
    config->rules.clear();
    const char* path = std::getenv("VEXA_RUDO_CONFIG");
    // An unset or empty variable means no file; that is not an error.
    if (path == nullptr || *path == '\0')
        return true;
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "rudo stand-in: cannot read %s\n", path);
        return false;
    }
    bool deviceSeen = false;
    std::string line;
    // number counts every line, blank and remark lines included, so the error message points at
    // the right line of the file.
    for (int number = 1; std::getline(in, line); ++number) {
        // Everything from the first '#' is dropped. A line without '#' stays whole, because find
        // returns npos.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string kind;
        // Blank lines and remark-only lines are skipped.
        if (!(words >> kind))
            continue;
        bool ok = false;
        if (kind == "device") {
            if (!deviceSeen)
                config->devices.clear();
            deviceSeen = true;
            DeviceConfig device;
            // The 1-based position among device lines: the third device line without id= gets id
            // 3.
            ok = parseDeviceLine(words, config->devices.size() + 1, &device);
            // A bad device is pushed too, but the function then returns false and loadLocked
            // throws the whole configuration away.
            config->devices.push_back(device);
        } else if (kind == "fail") {
            FailRule rule;
            ok = parseFailLine(words, &rule);
            config->rules.push_back(rule);
        }
        // Any other first word leaves ok false, so an unknown line kind counts as a bad line.
        if (!ok) {
            std::fprintf(stderr, "rudo stand-in: bad line %d in %s: %s\n", number, path, line.c_str());
            return false;
        }
    }
    return true;
}

// A read-only or writable mapping of a caller's descriptor.
class Mapping {
public:
    // Unmaps only what map succeeded in mapping.
    ~Mapping() {
        if (addr_ != nullptr)
            munmap(addr_, length_);
    }
    // The descriptor must fit an int and be at least length bytes long (RD_INVALID_BUFFER_SIZE
    // otherwise); length 0 is rejected. MAP_SHARED makes writes through a writable mapping land in
    // the descriptor's own memory, where the caller sees the result.
    rdStatus_t map(int64_t fd, uint32_t length, bool writable) {
        struct stat st;
        if (fd < 0 || fd > INT32_MAX || length == 0 || fstat(static_cast<int>(fd), &st) != 0)
            return RD_INVALID_PARAMETERS;
        if (st.st_size < static_cast<off_t>(length))
            return RD_INVALID_BUFFER_SIZE;
        void* addr =
            mmap(nullptr, length, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, static_cast<int>(fd), 0);
        if (addr == MAP_FAILED)
            return RD_INVALID_PARAMETERS;
        addr_ = addr;
        length_ = length;
        return RD_OK;
    }
    void* address() const { return addr_; }

private:
    void* addr_ = nullptr;
    size_t length_ = 0;
};

// The process-wide state behind every call: configured devices, failure rules, global options and
// the handle registries, all guarded by one mutex.
class Library {
public:
    // Loads under the lock so the GUARDED_BY fields are written as the analysis expects.
    Library() {
        vexa::MutexLock lock(mutex_);
        loadLocked();
    }

    vexa::Mutex& mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

    // Forgets all handles and reads the configuration again.
    bool reload() EXCLUDES(mutex_) {
        vexa::MutexLock lock(mutex_);
        // Sessions are marked reset before the registries drop them, so anything still holding one
        // sees RD_DEVICE_RESET and not an open device.
        for (auto& entry : sessions_)
            entry.second->state = Session::kReset;
        // Blocked readers and writers hold their own shared_ptr to the fifo. They wake, see
        // destroyed and return RD_INVALID_HANDLE.
        for (auto& entry : fifos_) {
            entry.second->destroyed = true;
            entry.second->changed.notify_all();
        }
        sessions_.clear();
        graphs_.clear();
        fifos_.clear();
        spares_.clear();
        globalOptions_.clear();
        // lastKey_ is not reset, so handles from before the reload never resolve again.
        return loadLocked();
    }

    // ---- state below is guarded by mutex_ ----

    template <typename T, typename H>
    uintptr_t add(Registry<T>& registry, std::shared_ptr<T> object, H** handle) REQUIRES(mutex_) {
        // The first handle is 0x10010, the next 0x10020. Keys are nonzero and 16-aligned like
        // pointers, and never repeat because lastKey_ only grows, across reloads too.
        uintptr_t key = 0x10000 + (++lastKey_) * 16;
        registry[key] = std::move(object);
        *handle = reinterpret_cast<H*>(key);
        return key;
    }
    template <typename T, typename H>
    std::shared_ptr<T> find(Registry<T>& registry, H* handle) REQUIRES(mutex_) {
        // An unknown or removed key gives a null shared_ptr, which callers turn into
        // RD_INVALID_HANDLE.
        auto it = registry.find(reinterpret_cast<uintptr_t>(handle));
        return it == registry.end() ? nullptr : it->second;
    }
    template <typename T, typename H>
    std::shared_ptr<T> take(Registry<T>& registry, H* handle) REQUIRES(mutex_) {
        // Removes the handle. The returned shared_ptr, and any other holder, keeps the object
        // alive until dropped.
        auto it = registry.find(reinterpret_cast<uintptr_t>(handle));
        if (it == registry.end())
            return nullptr;
        std::shared_ptr<T> object = std::move(it->second);
        registry.erase(it);
        return object;
    }

    Registry<Session>& sessions() REQUIRES(mutex_) { return sessions_; }
    Registry<Graph>& graphs() REQUIRES(mutex_) { return graphs_; }
    Registry<Fifo>& fifos() REQUIRES(mutex_) { return fifos_; }

    // Wakes the waiters of every fifo on `session`, which has just ended.
    void wakeFifosOf(const Session* session) REQUIRES(mutex_) {
        // Scans every fifo; only those bound to this session are woken.
        for (auto& entry : fifos_) {
            if (entry.second->session.get() == session)
                entry.second->changed.notify_all();
        }
    }

    // With duplicate names in the configuration the first device wins; deviceById behaves the same
    // for ids.
    std::shared_ptr<Device> deviceByName(const std::string& name) REQUIRES(mutex_) {
        for (auto& device : devices_) {
            if (device->config.name == name)
                return device;
        }
        return nullptr;
    }
    std::shared_ptr<Device> deviceById(uint32_t id) REQUIRES(mutex_) {
        for (auto& device : devices_) {
            if (device->config.id == id)
                return device;
        }
        return nullptr;
    }
    const std::vector<std::shared_ptr<Device>>& devices() REQUIRES(mutex_) { return devices_; }

    // Element memory of `size` bytes: a spare if one is kept, else new
    // pages (empty when no memory is left).
    Pages takePages(size_t size) REQUIRES(mutex_) {
        // Newest spares are tried first, and only an exact size match is taken.
        // std::next(it).base() turns the reverse iterator into the forward iterator of the same
        // spare for erase.
        for (auto it = spares_.rbegin(); it != spares_.rend(); ++it) {
            if (it->pages.size() == size) {
                Pages pages = std::move(it->pages);
                spares_.erase(std::next(it).base());
                return pages;
            }
        }
        // An empty result tells the caller to map new memory itself, outside the lock, as
        // writeElem does.
        return Pages();
    }
    // Keeps the memory of an element that is done for the next one: fresh
    // pages for every inference would cost more than its copies.
    void keepPages(Pages pages) REQUIRES(mutex_) {
        // Empty pages, such as those of a failed mapping, are not kept.
        if (pages.data() == nullptr)
            return;
        // At most eight spares are kept; the oldest is dropped, and its pages are unmapped as it
        // is destroyed.
        if (spares_.size() >= kMaxSpares)
            spares_.erase(spares_.begin());
        spares_.push_back(Spare{std::move(pages), Clock::now()});
    }

    // The status an injected failure gives this call, or 0. Every matching
    // rule counts the call, so nth rules stay exact when several match.
    rdStatus_t injected(const char* call, const std::string& device) REQUIRES(mutex_) {
        // Passing option -1 means rules with option= never match calls that go through here.
        return inject(call, device, -1).status;
    }
    // The first rule that fires decides; `option` is -1 for calls without one.
    Injection inject(const char* call, const std::string& device, int64_t option) REQUIRES(mutex_) {
        // Nearly every call passes through inject, so idle spares are freed here without a timer.
        dropIdleSpares();
        Injection injection;
        bool decided = false;
        for (FailRule& rule : rules_) {
            // A rule matches on call name or "*", on device when it names one, and on option when
            // it has one.
            if ((rule.call != "*" && rule.call != call) || (!rule.device.empty() && rule.device != device) ||
                (rule.option >= 0 && rule.option != option))
                continue;
            ++rule.seen;
            // With every=3 the rule is due on matching calls 3, 6, 9 and so on; with nth=2 only on
            // the second; with neither, on every call. "every=37 times=2" fires at calls 37 and 74
            // and never again.
            const bool due = rule.every > 0 ? rule.seen % rule.every == 0 : rule.nth == 0 || rule.seen == rule.nth;
            // Once an earlier rule has decided, later matching rules still count the call (seen
            // grew above) but cannot fire on it.
            if (decided || !due || (rule.times > 0 && rule.fired >= rule.times))
                continue;
            ++rule.fired;
            decided = true;
            injection.status = rule.status;
            // With length set and status RD_OK, the call succeeds and reports this length in place
            // of the true one.
            if (rule.length >= 0) {
                injection.setsLength = true;
                injection.length = static_cast<uint32_t>(rule.length);
            }
        }
        return injection;
    }
    void addRule(const FailRule& rule) REQUIRES(mutex_) { rules_.push_back(rule); }
    void clearRules() REQUIRES(mutex_) { rules_.clear(); }

    void setGlobalOption(int option, int32_t value) REQUIRES(mutex_) { globalOptions_[option] = value; }
    bool globalOption(int option, int32_t* value) REQUIRES(mutex_) {
        auto it = globalOptions_.find(option);
        if (it == globalOptions_.end())
            return false;
        *value = it->second;
        return true;
    }
    // 1 s unless a value was set; rdGlobalSetOption accepts only values above 0.
    Clock::duration commonTimeout() REQUIRES(mutex_) {
        int32_t seconds = 1;
        globalOption(RD_GLOBAL_COMMON_TIMEOUT, &seconds);
        return std::chrono::seconds(seconds);
    }

    // Marks the device's current opening reset and wakes its waiters.
    void resetDevice(Device& device) REQUIRES(mutex_) {
        if (device.session) {
            device.session->state = Session::kReset;
            wakeFifosOf(device.session.get());
            device.session.reset();
        }
        device.busyUntil = Clock::time_point();
        ++device.resets;
    }

private:
    // Nearly every call passes here, also on a device without work (its
    // temperature is read now and then): spares unused for a while go back
    // to the system, so a graph without work holds no element memory.
    void dropIdleSpares() REQUIRES(mutex_) {
        // Spares are stored oldest first, so the loop stops at the first one younger than
        // kSpareLife.
        if (spares_.empty())
            return;
        const Clock::time_point old = Clock::now() - kSpareLife;
        while (!spares_.empty() && spares_.front().since <= old)
            spares_.erase(spares_.begin());
    }

    // Old devices and rules are dropped before ok is checked, so a bad file leaves no devices and
    // no rules. Handles and global options are left alone here; reload clears those.
    bool loadLocked() REQUIRES(mutex_) {
        Configuration config;
        bool ok = readConfiguration(&config);
        for (auto& device : devices_)
            device->session.reset();  // a device and its opening refer to each other
        devices_.clear();
        rules_.clear();
        if (!ok)
            return false;
        for (const DeviceConfig& c : config.devices) {
            auto device = std::make_shared<Device>();
            device->config = c;
            devices_.push_back(device);
        }
        rules_ = config.rules;
        return true;
    }

    vexa::Mutex mutex_;
    std::vector<std::shared_ptr<Device>> devices_ GUARDED_BY(mutex_);
    std::vector<FailRule> rules_ GUARDED_BY(mutex_);
    std::map<int, int32_t> globalOptions_ GUARDED_BY(mutex_);
    Registry<Session> sessions_ GUARDED_BY(mutex_);
    Registry<Graph> graphs_ GUARDED_BY(mutex_);
    Registry<Fifo> fifos_ GUARDED_BY(mutex_);
    // Only grows; add derives every handle key from it.
    uintptr_t lastKey_ GUARDED_BY(mutex_) = 0;
    // Oldest first.
    std::deque<Spare> spares_ GUARDED_BY(mutex_);
    // The most spares keepPages holds at a time.
    static constexpr size_t kMaxSpares = 8;
    // How long a spare may lie unused before dropIdleSpares frees it.
    static constexpr Clock::duration kSpareLife = std::chrono::seconds(1);
};

// The first call of any entry point builds the Library, which reads the configuration then; static
// initialisation runs once even when threads race.
Library& library() {
    static Library* lib = new Library;  // never destroyed: callers may run during exit
    return *lib;
}

// ---- simulated bus (see rudo/rudo_standin.h) ----

std::string simBusPath() {
    // An empty path means there is no simulated bus.
    const char* path = std::getenv("VEXA_SIM_BUS");
    return path == nullptr ? std::string() : std::string(path);
}

// The first word of each line is a device name. A missing or unreadable file gives an empty set,
// so every device counts as off the bus.
std::set<std::string> readSimBus(const std::string& path) {
    std::set<std::string> names;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name;
        if (words >> name)
            names.insert(name);
    }
    return names;
}

// True without a bus.
bool onSimBus(const std::string& name) {
    // The file is read anew on every call, so an edit takes effect at once without a reload.
    const std::string path = simBusPath();
    return path.empty() || readSimBus(path).count(name) > 0;
}

// Serialises the stand-in's own rewrites of the bus file.
std::mutex& simBusWriteMutex() {
    static std::mutex* mutex = new std::mutex;  // never destroyed: rejoin threads may outlive exit
    return *mutex;
}

// Writes a new file and renames it over the old, so a reader never sees half.
void setOnSimBus(const std::string& path, const std::string& name, bool present) {
    std::lock_guard<std::mutex> lock(simBusWriteMutex());
    std::set<std::string> names = readSimBus(path);
    if (present)
        names.insert(name);
    else
        names.erase(name);
    // The new file sits beside the old, in the same directory, so the rename replaces it in one
    // step.
    const std::string next = path + ".rudo";
    {
        std::ofstream out(next, std::ios::trunc);
        for (const std::string& n : names)
            out << n << "\n";
    }
    std::rename(next.c_str(), path.c_str());
}

// A device whose session sees it off the bus is gone for that session: the
// session lets the device go, so it can be opened anew once it is back.
void noticeSimBus(Session& session) {
    // Only an open session can become gone; closed, reset and gone sessions keep their state.
    if (session.state != Session::kOpen || onSimBus(session.device->config.name))
        return;
    session.state = Session::kGone;
    // Releasing the device's link lets rdDeviceOpenBooted succeed once the name is listed again.
    // busyUntil is cleared as a reset would.
    session.device->session.reset();
    session.device->busyUntil = Clock::time_point();
}

// With VEXA_SIM_BUS_REJOIN_MS set, a hardware reset takes the device off the
// bus and puts it back that many ms later, as a real device re-enumerates.
void rejoinSimBusAfterReset(const std::string& name) {
    const char* delay = std::getenv("VEXA_SIM_BUS_REJOIN_MS");
    long long ms = 0;
    const std::string path = simBusPath();
    // Delays outside 0 to 3600000 ms, or no bus, leave the device listed.
    if (path.empty() || delay == nullptr || !parseNumber(delay, 0, 3600000, &ms))
        return;
    // Removed from the bus at once, under the caller's library lock. The thread captures path and
    // name by value and is detached, so the reset returns without waiting for the rejoin.
    setOnSimBus(path, name, false);
    std::thread([path, name, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        setOnSimBus(path, name, true);
    }).detach();
}

// Empty for an unbound graph or fifo; only rules without device= match such calls.
std::string deviceName(const std::shared_ptr<Session>& session) {
    return session ? session->device->config.name : std::string();
}

// A null session means a graph not allocated or a fifo not bound. noticeSimBus runs first, so any
// call that checks here sees a device that has left the bus.
rdStatus_t usable(const std::shared_ptr<Session>& session) {
    if (!session)
        return RD_INVALID_STATE;
    noticeSimBus(*session);
    switch (session->state) {
        case Session::kOpen:
            return RD_OK;
        case Session::kReset:
            return RD_DEVICE_RESET;
        case Session::kGone:
            return RD_DEVICE_NOT_FOUND;
        // kClosed.
        default:
            return RD_DEVICE_CLOSED;
    }
}

// The first checks of a call on a device handle: a live handle, then a
// failure injected into `call`, then (when `usableToo`) a device that is
// open and not reset.
rdStatus_t checkSession(Library& lib, const std::shared_ptr<Session>& session, const char* call, bool usableToo)
    REQUIRES(lib.mutex()) {
    // The handle is checked before any rule, so a stale handle never consumes a rule's count.
    if (!session)
        return RD_INVALID_HANDLE;
    if (rdStatus_t rc = lib.injected(call, deviceName(session)))
        return rc;
    // Close, destroy and reset by handle pass usableToo false, so they still work after the device
    // was closed or reset.
    return usableToo ? usable(session) : RD_OK;
}

// The first checks of a call on a graph or fifo handle: a live handle, then
// a failure injected into `call` for the device it is bound to.
template <class T>
rdStatus_t checkHandle(Library& lib, const std::shared_ptr<T>& object, const char* call) REQUIRES(lib.mutex()) {
    // For an unbound graph or fifo the injection is looked up under the empty device name.
    if (!object)
        return RD_INVALID_HANDLE;
    return lib.injected(call, deviceName(object->session));
}

// Ends an open session: the device may be opened again.
void closeSession(Library& lib, Session& session) REQUIRES(lib.mutex()) {
    // Closing twice, or after a reset or leaving the bus, changes nothing and still reports 0.
    // Waiters are woken so blocked readers see RD_DEVICE_CLOSED.
    if (session.state == Session::kOpen) {
        session.state = Session::kClosed;
        session.device->session.reset();
        lib.wakeFifosOf(&session);
    }
}

// Why a waiter on this fifo must stop, or 0.
rdStatus_t fifoGone(const Fifo& fifo) {
    // destroyed is checked first, so a destroyed fifo reports RD_INVALID_HANDLE even when its
    // device was reset too.
    return fifo.destroyed ? RD_INVALID_HANDLE : usable(fifo.session);
}

// Waits under the library lock until the fifo has room; 0 or why not.
rdStatus_t waitForRoom([[maybe_unused]] Library& lib, vexa::UniqueLock& lock, Fifo& fifo, Clock::time_point deadline)
    REQUIRES(lib.mutex()) {
    // The loop re-checks after every wake, spurious or not. Room is checked before the deadline,
    // so a fifo that has room at the deadline still succeeds.
    for (;;) {
        if (rdStatus_t rc = fifoGone(fifo))
            return rc;
        if (fifo.elements.size() < fifo.capacity)
            return RD_OK;
        if (Clock::now() >= deadline)
            return RD_TIMEOUT;
        // Releases the library lock while waiting and takes it back before returning.
        fifo.changed.wait_until(lock, deadline);
    }
}

// Waits until the oldest element is ready; 0 or why not.
rdStatus_t waitForResult([[maybe_unused]] Library& lib, vexa::UniqueLock& lock, Fifo& fifo, Clock::time_point deadline)
    REQUIRES(lib.mutex()) {
    for (;;) {
        if (rdStatus_t rc = fifoGone(fifo))
            return rc;
        // The time is read once so the readiness check and the deadline check agree.
        Clock::time_point now = Clock::now();
        if (!fifo.elements.empty() && fifo.elements.front().readyAt <= now)
            return RD_OK;
        if (now >= deadline)
            return RD_TIMEOUT;
        // Nothing notifies when a result's latency runs out, so the waiter sleeps until the
        // earlier of the deadline and the front element's readyAt: with 5 ms latency and a 1 s
        // time-out it wakes after 5 ms.
        Clock::time_point wakeAt = deadline;
        if (!fifo.elements.empty())
            wakeAt = std::min(wakeAt, fifo.elements.front().readyAt);
        fifo.changed.wait_until(lock, wakeAt);
    }
}

// Checks in order: handle, injected failure, direction and pointers, device state, exact element
// size.
rdStatus_t writeElem(const char* call, rdFifoHandle_t* handle, const void* data, uint32_t* length, uint64_t userParam) {
    Library& lib = library();
    vexa::UniqueLock lock(lib.mutex());
    std::shared_ptr<Fifo> fifo = lib.find(lib.fifos(), handle);
    if (rdStatus_t rc = checkHandle(lib, fifo, call))
        return rc;
    if (fifo->type != RD_FIFO_HOST_WO || data == nullptr || length == nullptr)
        return RD_INVALID_PARAMETERS;
    if (rdStatus_t rc = usable(fifo->session))
        return rc;
    if (*length != fifo->elementSize)
        return RD_INVALID_BUFFER_SIZE;
    // One deadline covers both waits, so the whole call waits at most one common time-out.
    const Clock::time_point deadline = Clock::now() + lib.commonTimeout();
    if (rdStatus_t rc = waitForRoom(lib, lock, *fifo, deadline))
        return rc;
    // The copy runs without the lock, so a reader of the same graph is not
    // held up by it.
    Element element;
    // Taken under the lock; may be empty.
    element.data = lib.takePages(*length);
    // Mapping and copying a large input can take long, so they run unlocked. The local shared_ptr
    // keeps the fifo alive meanwhile.
    lock.unlock();
    if (element.data.data() == nullptr)
        element.data = Pages(*length);
    if (element.data.data() != nullptr)
        std::memcpy(element.data.data(), data, *length);
    lock.lock();
    // Neither a spare nor new pages could be had.
    if (element.data.data() == nullptr)
        return RD_OUT_OF_MEMORY;
    // While the lock was off, another writer may have taken the room, or the fifo may have been
    // destroyed or its device reset, so room is checked again.
    if (rdStatus_t rc = waitForRoom(lib, lock, *fifo, deadline)) {
        // The copied pages are kept for the next element, not unmapped.
        lib.keepPages(std::move(element.data));
        return rc;
    }
    element.userParam = userParam;
    // Not used while the element sits in the input fifo; rdGraphQueueInference sets the real time.
    element.readyAt = Clock::now();
    // Only taking an element gives a waiter of this fifo something to do.
    fifo->elements.push_back(std::move(element));
    return RD_OK;
}

// A capacity larger than the element size is accepted; *length is then set to the element size.
rdStatus_t readElem(const char* call, rdFifoHandle_t* handle, void* data, uint32_t* length, uint64_t* userParam) {
    Library& lib = library();
    vexa::UniqueLock lock(lib.mutex());
    std::shared_ptr<Fifo> fifo = lib.find(lib.fifos(), handle);
    if (rdStatus_t rc = checkHandle(lib, fifo, call))
        return rc;
    if (fifo->type != RD_FIFO_HOST_RO || data == nullptr || length == nullptr || userParam == nullptr)
        return RD_INVALID_PARAMETERS;
    if (rdStatus_t rc = usable(fifo->session))
        return rc;
    if (*length < fifo->elementSize)
        return RD_INVALID_BUFFER_SIZE;
    if (rdStatus_t rc = waitForResult(lib, lock, *fifo, Clock::now() + lib.commonTimeout()))
        return rc;
    // The element leaves the fifo before its result is computed, so a second reader takes the next
    // one.
    Element element = std::move(fifo->elements.front());
    fifo->elements.pop_front();
    // Wakes rdGraphQueueInference calls waiting for room in this output fifo.
    fifo->changed.notify_all();  // room for the next result
    // Read while still locked, because the fifo may change once the lock is off.
    const uint32_t resultSize = fifo->elementSize;
    lock.unlock();
    // Computed unlocked, straight into the caller's buffer or mapping. The element's size equals
    // the graph's input size, which rdGraphQueueInference checked when it queued it.
    computeOutput(element.data.data(), static_cast<uint32_t>(element.data.size()), static_cast<uint8_t*>(data),
                  resultSize);
    lock.lock();
    // Relocked before touching the shared spares.
    lib.keepPages(std::move(element.data));
    *length = resultSize;
    *userParam = element.userParam;
    return RD_OK;
}

std::vector<uint8_t> thermalStats(const DeviceConfig& config) {
    std::vector<uint8_t> stats(kThermalStatsSize, 0);
    std::memcpy(stats.data(), &config.temperature, sizeof(float));
    std::memcpy(stats.data() + sizeof(float), &config.throttling, sizeof(int32_t));
    return stats;
}

// Only for a graph already allocated. A graph latency of 1000 µs on a device with latency_us=250
// gives 1250 µs.
uint32_t inferenceLatencyUs(const Graph& graph) {
    return graph.info.latencyUs + graph.session->device->config.latencyUs;
}

std::vector<uint8_t> timeTaken(const Graph& graph) {
    std::vector<uint8_t> bytes(graph.info.timeTakenSize, 0);
    float ms = static_cast<float>(inferenceLatencyUs(graph)) / 1000.0f;
    // One float per 4 bytes. With 1250 µs and 32 bytes: 0, 1.25, 2.5, ... 8.75 ms. Bytes past the
    // last whole float stay 0.
    for (uint32_t i = 0; i < graph.info.timeTakenSize / 4; ++i) {
        float stamp = static_cast<float>(i) * ms;
        std::memcpy(bytes.data() + i * 4, &stamp, sizeof stamp);
    }
    return bytes;
}

std::vector<uint8_t> debugInfo(const Graph& graph) {
    // For example "inferences=3 latency_us=1250", zero-padded to debugSize, or cut when debugSize
    // is shorter.
    std::string text =
        "inferences=" + std::to_string(graph.inferences) + " latency_us=" + std::to_string(inferenceLatencyUs(graph));
    std::vector<uint8_t> bytes(graph.info.debugSize, 0);
    std::memcpy(bytes.data(), text.data(), std::min<size_t>(text.size(), bytes.size()));
    return bytes;
}

rdStatus_t writeDescriptor(uint32_t size, void* data, uint32_t* length) {
    // The whole size is laid out along w: n = c = h = 1, w = totalSize = size.
    rdTensorDescriptor_t descriptor{1, 1, size, 1, size};
    return writeScalar(descriptor, data, length);
}

rdStatus_t readDeviceOption(const Session& session, int option, void* data, uint32_t* length) {
    const DeviceConfig& config = session.device->config;
    switch (option) {
        case RD_RO_DEVICE_THERMAL_STATS:
            return writeBytes(thermalStats(config), data, length);
        case RD_RO_DEVICE_THERMAL_THROTTLING_LEVEL:
            return writeScalar<int32_t>(config.throttling, data, length);
        case RD_RO_DEVICE_CURRENT_MEMORY_USED:
            // Fits in 32 bits: rdGraphAllocate keeps memoryUsed within the device's memory of at
            // most 4095 MiB.
            return writeScalar(static_cast<uint32_t>(session.memoryUsed), data, length);
        case RD_RO_DEVICE_MEMORY_SIZE:
            // 512 MiB gives 536870912.
            return writeScalar(config.memoryMiB << 20, data, length);
        default:
            return RD_UNSUPPORTED_OPTION;
    }
}

rdStatus_t readGraphOption(const Graph& g, int option, void* data, uint32_t* length) {
    switch (option) {
        case RD_RO_GRAPH_INPUT_COUNT:
        case RD_RO_GRAPH_OUTPUT_COUNT:
            return writeScalar<int32_t>(1, data, length);
        case RD_RO_GRAPH_INPUT_TENSOR_DESCRIPTORS:
            return writeDescriptor(g.info.inputSize, data, length);
        case RD_RO_GRAPH_OUTPUT_TENSOR_DESCRIPTORS:
            return writeDescriptor(g.info.outputSize, data, length);
        case RD_RO_GRAPH_TIME_TAKEN_ARRAY_SIZE:
            return writeScalar<uint32_t>(g.info.timeTakenSize, data, length);
        case RD_RO_GRAPH_TIME_TAKEN:
            return writeBytes(timeTaken(g), data, length);
        case RD_RO_GRAPH_DEBUG_INFO:
            return writeBytes(debugInfo(g), data, length);
        default:
            return RD_UNSUPPORTED_OPTION;
    }
}

}  // namespace

extern "C" {

rdStatus_t rdGlobalSetOption(int option, const void* data, uint32_t length) {
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    // The rule is checked before validation, so an injected failure fires even on a call that
    // would be invalid.
    if (rdStatus_t rc = lib.injected("rdGlobalSetOption", ""))
        return rc;
    if (option != RD_GLOBAL_LOG_LEVEL && option != RD_GLOBAL_COMMON_TIMEOUT && option != RD_GLOBAL_ALLOC_TIMEOUT)
        return RD_UNSUPPORTED_OPTION;
    if (data == nullptr || length != sizeof(int32_t))
        return RD_INVALID_PARAMETERS;
    int32_t value = readInt(data);
    // Any log level, including 0 and negatives, is kept; the time-outs must be above 0.
    if (option != RD_GLOBAL_LOG_LEVEL && value <= 0)
        return RD_INVALID_PARAMETERS;
    lib.setGlobalOption(option, value);
    return RD_OK;
}

rdStatus_t rdPlatformInit(int) {
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    return lib.injected("rdPlatformInit", "");
}

rdStatus_t rdDeviceResetAll(void) {
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    if (rdStatus_t rc = lib.injected("rdDeviceResetAll", ""))
        return rc;
    // Every configured device is reset and counted, open or not. This call does not take devices
    // off the simulated bus.
    for (const auto& device : lib.devices())
        lib.resetDevice(*device);
    return RD_OK;
}

rdStatus_t rdCheckDevice(void) {
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    if (rdStatus_t rc = lib.injected("rdCheckDevice", ""))
        return rc;
    // Counts configured devices only; the simulated bus is not consulted.
    return lib.devices().empty() ? RD_DEVICE_NOT_FOUND : RD_OK;
}

rdStatus_t rdDeviceOpenBooted(rdDeviceHandle_t** handle, const char* name) {
    // Null arguments fail before the lock and before any rule is counted.
    if (handle == nullptr || name == nullptr)
        return RD_INVALID_PARAMETERS;
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    std::shared_ptr<Device> device = lib.deviceByName(name);
    // Unknown or unlisted devices fail before injection, so rules count only calls on devices that
    // exist.
    if (!device || !onSimBus(name))
        return RD_DEVICE_NOT_FOUND;
    if (rdStatus_t rc = lib.injected("rdDeviceOpenBooted", name))
        return rc;
    // Busy while an earlier opening is neither closed, reset nor gone, since each of those clears
    // device->session.
    if (device->session)
        return RD_DEVICE_BUSY;
    device->session = std::make_shared<Session>(device);
    lib.add(lib.sessions(), device->session, handle);
    return RD_OK;
}

rdStatus_t rdDeviceGetId(rdDeviceHandle_t* handle, uint32_t* id) {
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    std::shared_ptr<Session> session = lib.find(lib.sessions(), handle);
    if (rdStatus_t rc = checkSession(lib, session, "rdDeviceGetId", false))
        return rc;
    // A null id is caught after the injected failure and before the device state.
    if (id == nullptr)
        return RD_INVALID_PARAMETERS;
    if (rdStatus_t rc = usable(session))
        return rc;
    *id = session->device->config.id;
    return RD_OK;
}

rdStatus_t rdDeviceGetOption(rdDeviceHandle_t* handle, int option, void* data, uint32_t* length) {
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    std::shared_ptr<Session> session = lib.find(lib.sessions(), handle);
    if (!session)
        return RD_INVALID_HANDLE;
    // The option is passed, so option= rules match here. "fail rdDeviceGetOption option=2000
    // length=50" lets a thermal read succeed while reporting 50 bytes.
    Injection injection = lib.inject("rdDeviceGetOption", deviceName(session), option);
    if (injection.status != RD_OK)
        return injection.status;
    if (rdStatus_t rc = usable(session))
        return rc;
    rdStatus_t rc = readDeviceOption(*session, option, data, length);
    // The override applies only to a successful read; the bytes written stay as readDeviceOption
    // wrote them.
    if (rc == RD_OK && injection.setsLength)
        *length = injection.length;
    return rc;
}

rdStatus_t rdDeviceSetOption(rdDeviceHandle_t* handle, int option, const void* data, uint32_t length) {
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    std::shared_ptr<Session> session = lib.find(lib.sessions(), handle);
    if (rdStatus_t rc = checkSession(lib, session, "rdDeviceSetOption", true))
        return rc;
    if (option != RD_RW_ENABLE_ASYNC_DMA)
        return RD_UNSUPPORTED_OPTION;
    if (data == nullptr || length != sizeof(int32_t))
        return RD_INVALID_PARAMETERS;
    int32_t value = readInt(data);
    // Only 0 and 1 are accepted.
    if (value != 0 && value != 1)
        return RD_INVALID_PARAMETERS;
    session->asyncDma = value;
    return RD_OK;
}

rdStatus_t rdDeviceClose(rdDeviceHandle_t* handle) {
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    std::shared_ptr<Session> session = lib.find(lib.sessions(), handle);
    if (rdStatus_t rc = checkSession(lib, session, "rdDeviceClose", false))
        return rc;
    // Graphs and fifos bound to this opening keep the Session and see RD_DEVICE_CLOSED from then
    // on.
    closeSession(lib, *session);
    return RD_OK;
}

rdStatus_t rdDeviceDestroy(rdDeviceHandle_t** handle) {
    if (handle == nullptr)
        return RD_INVALID_PARAMETERS;
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    std::shared_ptr<Session> session = lib.find(lib.sessions(), *handle);
    if (rdStatus_t rc = checkSession(lib, session, "rdDeviceDestroy", false))
        return rc;
    // Closes first when still open, then removes the handle; graphs and fifos bound to it still
    // hold the Session.
    closeSession(lib, *session);
    lib.take(lib.sessions(), *handle);
    *handle = nullptr;
    return RD_OK;
}

rdStatus_t rdDeviceHWReset(rdDeviceHandle_t* handle) {
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    std::shared_ptr<Session> session = lib.find(lib.sessions(), handle);
    if (rdStatus_t rc = checkSession(lib, session, "rdDeviceHWReset", false))
        return rc;
    // State checks come after noticeSimBus, so a device that left the bus reports
    // RD_DEVICE_NOT_FOUND here.
    noticeSimBus(*session);
    if (session->state == Session::kClosed)
        return RD_DEVICE_CLOSED;
    if (session->state == Session::kGone)
        return RD_DEVICE_NOT_FOUND;
    // A session already reset returns 0 without resetting or counting again.
    if (session->state == Session::kOpen) {
        lib.resetDevice(*session->device);
        rejoinSimBusAfterReset(session->device->config.name);
    }
    return RD_OK;
}

rdStatus_t rdDeviceHWResetbyDeviceID(uint32_t deviceId) {
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    std::shared_ptr<Device> device = lib.deviceById(deviceId);
    // Works whether or not the device is open, but not while it is off the bus.
    if (!device || !onSimBus(device->config.name))
        return RD_DEVICE_NOT_FOUND;
    if (rdStatus_t rc = lib.injected("rdDeviceHWResetbyDeviceID", device->config.name))
        return rc;
    lib.resetDevice(*device);
    rejoinSimBusAfterReset(device->config.name);
    return RD_OK;
}

rdStatus_t rdGraphGetInfoSize(const void* graphData, uint32_t graphSize, int option, int* infoSize, int* count) {
    Library& lib = library();
    {
        // The lock covers only the rule check; parsing reads nothing but the caller's bytes.
        vexa::MutexLock lock(lib.mutex());
        if (rdStatus_t rc = lib.injected("rdGraphGetInfoSize", ""))
            return rc;
    }
    if (infoSize == nullptr || count == nullptr)
        return RD_INVALID_PARAMETERS;
    rudo::GraphFileInfo info;
    if (!rudo::parseGraphFile(graphData, graphSize, &info))
        return RD_INVALID_GRAPH_FILE;
    uint32_t size = 0, elements = 0;
    switch (option) {
        case RD_NINTPUT_SIZE:
            size = info.inputSize, elements = 1;
            break;
        case RD_NOUTPUT_SIZE:
            size = info.outputSize, elements = 1;
            break;
        case RD_TIMETAKEN_SIZE:
            // 32 bytes give 8 floats.
            size = info.timeTakenSize, elements = info.timeTakenSize / 4;
            break;
        case RD_DEBUG_INFO_SIZE:
            // Bytes, so size and count are equal; RD_THERMAL_SIZE below is the same.
            size = elements = info.debugSize;
            break;
        case RD_THERMAL_SIZE:
            size = elements = info.thermalSize;
            break;
        default:
            return RD_UNSUPPORTED_OPTION;
    }
    *infoSize = static_cast<int>(size);
    *count = static_cast<int>(elements);
    return RD_OK;
}

rdStatus_t rdGraphCreate(const char* name, rdGraphHandle_t** handle) {
    if (name == nullptr || handle == nullptr)
        return RD_INVALID_PARAMETERS;
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    if (rdStatus_t rc = lib.injected("rdGraphCreate", ""))
        return rc;
    auto graph = std::make_shared<Graph>();
    graph->name = name;
    // The graph starts unbound; rdGraphAllocate ties it to a device.
    lib.add(lib.graphs(), std::move(graph), handle);
    return RD_OK;
}

rdStatus_t rdGraphSetOption(rdGraphHandle_t* handle, int option, const void* data, uint32_t length) {
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    std::shared_ptr<Graph> graph = lib.find(lib.graphs(), handle);
    if (rdStatus_t rc = checkHandle(lib, graph, "rdGraphSetOption"))
        return rc;
    if (option != RD_RW_GRAPH_EXECUTORS_NUM)
        return RD_UNSUPPORTED_OPTION;
    if (data == nullptr || length != sizeof(int32_t))
        return RD_INVALID_PARAMETERS;
    // Executors can be set only before allocation; the value itself is not range-checked.
    if (graph->session)
        return RD_INVALID_STATE;
    graph->executors = readInt(data);
    return RD_OK;
}

rdStatus_t rdGraphAllocate(rdDeviceHandle_t* deviceHandle, rdGraphHandle_t* graphHandle, const void* graphData,
                           uint32_t graphSize) {
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    std::shared_ptr<Session> session = lib.find(lib.sessions(), deviceHandle);
    std::shared_ptr<Graph> graph = lib.find(lib.graphs(), graphHandle);
    // Both handles are checked before any rule is counted; the rule is then matched on the
    // device's name.
    if (!session || !graph)
        return RD_INVALID_HANDLE;
    if (rdStatus_t rc = lib.injected("rdGraphAllocate", deviceName(session)))
        return rc;
    if (rdStatus_t rc = usable(session))
        return rc;
    // A graph is allocated once, even when its earlier device opening has since been closed or
    // reset.
    if (graph->session)
        return RD_INVALID_STATE;
    rudo::GraphFileInfo info;
    if (!rudo::parseGraphFile(graphData, graphSize, &info))
        return RD_INVALID_GRAPH_FILE;
    uint64_t footprint = uint64_t(info.memoryMiB) << 20;
    // With 512 MiB of device memory, a 300 MiB graph fits (300 ≤ 512) and a second one does not
    // (600 > 512); the refused call changes nothing.
    if (session->memoryUsed + footprint > (uint64_t(session->device->config.memoryMiB) << 20))
        return RD_OUT_OF_MEMORY;
    session->memoryUsed += footprint;
    graph->session = session;
    graph->info = info;
    return RD_OK;
}

rdStatus_t rdGraphGetOption(rdGraphHandle_t* handle, int option, void* data, uint32_t* length) {
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    std::shared_ptr<Graph> graph = lib.find(lib.graphs(), handle);
    if (!graph)
        return RD_INVALID_HANDLE;
    // For an unallocated graph the device name is empty, and usable then gives RD_INVALID_STATE.
    Injection injection = lib.inject("rdGraphGetOption", deviceName(graph->session), option);
    if (injection.status != RD_OK)
        return injection.status;
    if (rdStatus_t rc = usable(graph->session))
        return rc;
    rdStatus_t rc = readGraphOption(*graph, option, data, length);
    if (rc == RD_OK && injection.setsLength)
        *length = injection.length;
    return rc;
}

rdStatus_t rdGraphQueueInference(rdGraphHandle_t* graphHandle, rdFifoHandle_t** fifoIn, uint32_t inCount,
                                 rdFifoHandle_t** fifoOut, uint32_t outCount) {
    Library& lib = library();
    vexa::UniqueLock lock(lib.mutex());
    std::shared_ptr<Graph> graph = lib.find(lib.graphs(), graphHandle);
    // Checks in order: graph handle and rule, arguments, fifo handles, device state, fifo
    // directions and bindings, sizes, queued input.
    if (rdStatus_t rc = checkHandle(lib, graph, "rdGraphQueueInference"))
        return rc;
    if (fifoIn == nullptr || fifoOut == nullptr || inCount != 1 || outCount != 1)
        return RD_INVALID_PARAMETERS;
    std::shared_ptr<Fifo> in = lib.find(lib.fifos(), *fifoIn);
    std::shared_ptr<Fifo> out = lib.find(lib.fifos(), *fifoOut);
    if (!in || !out)
        return RD_INVALID_HANDLE;
    if (rdStatus_t rc = usable(graph->session))
        return rc;
    // Both fifos must be bound to the same opening as the graph, not merely to the same device.
    if (in->type != RD_FIFO_HOST_WO || out->type != RD_FIFO_HOST_RO || in->session != graph->session ||
        out->session != graph->session)
        return RD_INVALID_PARAMETERS;
    if (in->elementSize != graph->info.inputSize || out->elementSize != graph->info.outputSize)
        return RD_INVALID_BUFFER_SIZE;
    // Queueing never waits for input: an empty input fifo fails at once.
    if (in->elements.empty())
        return RD_INVALID_STATE;
    // Waiting releases the lock, so readers can free room meanwhile.
    if (rdStatus_t rc = waitForRoom(lib, lock, *out, Clock::now() + lib.commonTimeout()))
        return rc;
    // The wait may have let another caller take the input.
    if (in->elements.empty())
        return RD_INVALID_STATE;
    // The input goes on to the output fifo; its result is made as it is read.
    Element element = std::move(in->elements.front());
    in->elements.pop_front();
    Device& device = *graph->session->device;
    // Inferences of one device run back to back: with 1000 µs latency, two queued at time t are
    // ready at t + 1 ms and t + 2 ms.
    Clock::time_point start = std::max(Clock::now(), device.busyUntil);
    element.readyAt = start + std::chrono::microseconds(inferenceLatencyUs(*graph));
    device.busyUntil = element.readyAt;
    out->elements.push_back(std::move(element));
    ++graph->inferences;
    // Wakes writers waiting for room in the input fifo.
    in->changed.notify_all();   // room for the next input
    // Wakes readers so they re-aim their sleep at the new front element's readyAt.
    out->changed.notify_all();  // a result to wait for
    return RD_OK;
}

rdStatus_t rdGraphDestroy(rdGraphHandle_t** handle) {
    if (handle == nullptr)
        return RD_INVALID_PARAMETERS;
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    std::shared_ptr<Graph> graph = lib.find(lib.graphs(), *handle);
    if (rdStatus_t rc = checkHandle(lib, graph, "rdGraphDestroy"))
        return rc;
    // Memory goes back only while the opening is open; a new opening starts its own count at 0
    // anyway.
    if (graph->session && graph->session->state == Session::kOpen)
        graph->session->memoryUsed -= uint64_t(graph->info.memoryMiB) << 20;
    lib.take(lib.graphs(), *handle);
    *handle = nullptr;
    return RD_OK;
}

rdStatus_t rdFifoCreate(const char* name, int type, rdFifoHandle_t** handle) {
    if (name == nullptr || handle == nullptr || (type != RD_FIFO_HOST_RO && type != RD_FIFO_HOST_WO))
        return RD_INVALID_PARAMETERS;
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    if (rdStatus_t rc = lib.injected("rdFifoCreate", ""))
        return rc;
    auto fifo = std::make_shared<Fifo>();
    fifo->name = name;
    fifo->type = type;
    // The fifo starts unbound; rdFifoAllocate gives it a device, an element size and a capacity.
    lib.add(lib.fifos(), std::move(fifo), handle);
    return RD_OK;
}

rdStatus_t rdFifoAllocate(rdFifoHandle_t* fifoHandle, rdDeviceHandle_t* deviceHandle,
                          const rdTensorDescriptor_t* descriptor, uint32_t capacity) {
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    std::shared_ptr<Fifo> fifo = lib.find(lib.fifos(), fifoHandle);
    std::shared_ptr<Session> session = lib.find(lib.sessions(), deviceHandle);
    if (!fifo || !session)
        return RD_INVALID_HANDLE;
    if (rdStatus_t rc = lib.injected("rdFifoAllocate", deviceName(session)))
        return rc;
    if (rdStatus_t rc = usable(session))
        return rc;
    if (descriptor == nullptr || descriptor->totalSize == 0 || capacity == 0)
        return RD_INVALID_PARAMETERS;
    // A fifo is bound once.
    if (fifo->session)
        return RD_INVALID_STATE;
    fifo->session = session;
    fifo->elementSize = descriptor->totalSize;
    fifo->capacity = capacity;
    return RD_OK;
}

rdStatus_t rdFifoWriteElem(rdFifoHandle_t* fifo, const void* data, uint32_t* length, uint64_t userParam) {
    return writeElem("rdFifoWriteElem", fifo, data, length, userParam);
}

rdStatus_t rdFifoWriteIonElem(rdFifoHandle_t* fifo, int64_t ionFd, uint32_t* length, uint64_t userParam) {
    if (length == nullptr)
        return RD_INVALID_PARAMETERS;
    Mapping mapping;
    // Mapped before the library lock is taken: *length bytes from offset 0, read-only. The mapping
    // is undone when the call returns.
    if (rdStatus_t rc = mapping.map(ionFd, *length, false))
        return rc;
    return writeElem("rdFifoWriteIonElem", fifo, mapping.address(), length, userParam);
}

rdStatus_t rdFifoReadElem(rdFifoHandle_t* fifo, void* data, uint32_t* length, uint64_t* userParam) {
    return readElem("rdFifoReadElem", fifo, data, length, userParam);
}

rdStatus_t rdFifoReadIonElem(rdFifoHandle_t* fifo, int64_t ionFd, uint32_t* length, uint64_t* userParam) {
    if (length == nullptr)
        return RD_INVALID_PARAMETERS;
    Mapping mapping;
    // Writable and shared, so the result lands in the descriptor's memory; the descriptor must
    // hold at least *length bytes.
    if (rdStatus_t rc = mapping.map(ionFd, *length, true))
        return rc;
    return readElem("rdFifoReadIonElem", fifo, mapping.address(), length, userParam);
}

rdStatus_t rdFifoDestroy(rdFifoHandle_t** handle) {
    if (handle == nullptr)
        return RD_INVALID_PARAMETERS;
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    std::shared_ptr<Fifo> fifo = lib.find(lib.fifos(), *handle);
    if (rdStatus_t rc = checkHandle(lib, fifo, "rdFifoDestroy"))
        return rc;
    // Blocked waiters hold their own shared_ptr, see destroyed and return RD_INVALID_HANDLE.
    fifo->destroyed = true;
    // Pending elements are unmapped here, not kept as spares.
    fifo->elements.clear();
    fifo->changed.notify_all();
    lib.take(lib.fifos(), *handle);
    *handle = nullptr;
    return RD_OK;
}

int rdStandinReload(void) {
    return library().reload() ? 0 : -1;
}

void rdStandinAddFailure(const char* call, const char* device, uint32_t nth, rdStatus_t status) {
    if (call == nullptr)
        return;
    // A rule with only call, device, nth and status: nth 0 fires on every matching call, with no
    // times limit. It goes after earlier rules, so those decide first.
    FailRule rule;
    rule.call = call;
    rule.device = device ? device : "";
    rule.nth = nth;
    rule.status = status;
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    lib.addRule(rule);
}

int rdStandinAddFailureLine(const char* line) {
    if (line == nullptr)
        return -1;
    std::istringstream words(line);
    FailRule rule;
    // Parsed as a configuration line would be; a rejected line adds nothing.
    if (!parseFailLine(words, &rule))
        return -1;
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    lib.addRule(rule);
    return 0;
}

void rdStandinClearFailures(void) {
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    lib.clearRules();
}

int rdStandinSetThermal(const char* name, float temperature, int32_t throttlingLevel) {
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    std::shared_ptr<Device> device = lib.deviceByName(name ? name : "");
    if (!device)
        return -1;
    // Stays in effect until the next reload re-reads the configuration.
    device->config.temperature = temperature;
    device->config.throttling = throttlingLevel;
    return 0;
}

int rdStandinResetCount(const char* name) {
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    std::shared_ptr<Device> device = lib.deviceByName(name ? name : "");
    // The count restarts at 0 on reload, because devices are rebuilt then.
    return device ? device->resets : -1;
}

int rdStandinGlobalOption(int option, int32_t* value) {
    Library& lib = library();
    vexa::MutexLock lock(lib.mutex());
    int32_t found = 0;
    // -1 also after a reload, which forgets every option set.
    if (value == nullptr || !lib.globalOption(option, &found))
        return -1;
    *value = found;
    return 0;
}

void rdStandinExpectedOutput(const void* input, uint32_t inputSize, void* output, uint32_t outputSize) {
    // Null buffers or an empty input leave output untouched; an empty input would never end the
    // loop in computeOutput.
    if (input == nullptr || inputSize == 0 || output == nullptr)
        return;
    computeOutput(static_cast<const uint8_t*>(input), inputSize, static_cast<uint8_t*>(output), outputSize);
}

}  // extern "C"
