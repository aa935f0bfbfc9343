// The owner of a device scheduler and of the thread that runs it.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>

#include "service/src/DeviceSchedulerBase.h"
#include "utils/ThreadAnnotations.h"

namespace vexa {

// Holds a scheduler like a unique_ptr and runs it on a thread of its own. The
// thread is started here once the scheduler is complete and joined here
// before the scheduler is destroyed, so no pass ever meets a scheduler that
// is half built or half destroyed. Movable; start() and stop() may be called
// from several threads at once (not from the scheduling thread).
class DeviceSchedulerRunner {
public:
    DeviceSchedulerRunner() = default;
    DeviceSchedulerRunner(std::nullptr_t) {}  // NOLINT: converts like a null unique_ptr
    explicit DeviceSchedulerRunner(std::unique_ptr<DeviceSchedulerBase> scheduler);
    // stop(), then the scheduler goes.
    ~DeviceSchedulerRunner();
    DeviceSchedulerRunner(DeviceSchedulerRunner&&) noexcept = default;
    DeviceSchedulerRunner& operator=(DeviceSchedulerRunner&& other) noexcept;

    // Starts the scheduling thread; once only, and never after stop() (or
    // after the scheduler's own stop()).
    void start();
    // Asks the scheduler to stop, joins its thread, then has it answer every
    // request left (DeviceSchedulerBase::stop). Idempotent.
    void stop();
    // Stops and destroys the scheduler; the runner is empty after.
    void reset();

    DeviceSchedulerBase* get() const { return state_ ? state_->scheduler.get() : nullptr; }
    DeviceSchedulerBase* operator->() const { return get(); }
    DeviceSchedulerBase& operator*() const { return *get(); }
    explicit operator bool() const { return get() != nullptr; }
    friend bool operator==(const DeviceSchedulerRunner& r, std::nullptr_t) { return !r; }
    friend bool operator!=(const DeviceSchedulerRunner& r, std::nullptr_t) { return static_cast<bool>(r); }
    friend bool operator==(std::nullptr_t, const DeviceSchedulerRunner& r) { return !r; }
    friend bool operator!=(std::nullptr_t, const DeviceSchedulerRunner& r) { return static_cast<bool>(r); }

private:
    // Kept at one address, so moving the runner never moves what its thread
    // uses.
    struct State {
        std::unique_ptr<DeviceSchedulerBase> scheduler;
        Mutex mutex;  // serialises start() and stop()
        std::thread thread GUARDED_BY(mutex);
        bool started GUARDED_BY(mutex) = false;
    };
    std::unique_ptr<State> state_;
};

}  // namespace vexa
