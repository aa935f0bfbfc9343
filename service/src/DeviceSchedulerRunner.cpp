/*
 * Wraps a non-null scheduler in a heap State; start() spawns its thread once under the mutex, and
 * stop(), reached also through reset, the destructor and move assignment, requests the stop,
 * joins, then lets the scheduler answer what is left.
 */
#include "service/src/DeviceSchedulerRunner.h"

#include <utility>

namespace vexa {

DeviceSchedulerRunner::DeviceSchedulerRunner(std::unique_ptr<DeviceSchedulerBase> scheduler) {
    if (scheduler != nullptr) {
        state_ = std::make_unique<State>();
        state_->scheduler = std::move(scheduler);
    }
}

DeviceSchedulerRunner::~DeviceSchedulerRunner() {
    reset();
}

DeviceSchedulerRunner& DeviceSchedulerRunner::operator=(DeviceSchedulerRunner&& other) noexcept {
    if (this != &other) {
        // The old scheduler is stopped and freed first, so its thread is joined before its State
        // goes.
        reset();
        state_ = std::move(other.state_);
    }
    return *this;
}

void DeviceSchedulerRunner::start() {
    if (!state_) {
        return;
    }
    MutexLock lock(state_->mutex);
    if (state_->started || state_->scheduler->isStopped()) {
        return;
    }
    state_->started = true;
    DeviceSchedulerBase* scheduler = state_->scheduler.get();
    // The raw pointer stays valid because stop() joins this thread before reset() frees the State.
    state_->thread = std::thread([scheduler] { scheduler->run(); });
}

void DeviceSchedulerRunner::stop() {
    if (!state_) {
        return;
    }
    MutexLock lock(state_->mutex);
    state_->scheduler->requestStop();
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
    state_->scheduler->stop();
}

void DeviceSchedulerRunner::reset() {
    stop();
    state_.reset();
}

}  // namespace vexa
