// Clang thread-safety annotations. They expand to nothing on other compilers;
// a Clang build with -Wthread-safety checks them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VEXA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEXA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VEXA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VEXA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VEXA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VEXA_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VEXA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VEXA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VEXA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VEXA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VEXA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VEXA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vexa {

// std::mutex carries no capability attribute in libstdc++, so guarded members
// use this thin wrapper to let Clang check their locking.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
    std::mutex& native() { return mu_; }

private:
    std::mutex mu_;
};

// Scoped holder of a Mutex; usable with std::condition_variable_any.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~MutexLock() RELEASE() { mu_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mu_;
};

// Scoped holder of a Mutex that can drop and retake it, so it can be handed to
// std::condition_variable_any::wait(). Not thread-safe itself: one thread owns it.
// Waits must be written as explicit `while (!cond) cv.wait(lock);` loops; a
// predicate lambda would hide the held lock from the analysis.
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : mu_(mu), owned_(true) { mu_.lock(); }
    ~UniqueLock() RELEASE() {
        if (owned_) {
            mu_.unlock();
        }
    }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() {
        mu_.lock();
        owned_ = true;
    }
    void unlock() RELEASE() {
        owned_ = false;
        mu_.unlock();
    }
    bool owns_lock() const { return owned_; }

    // Waits on a plain std::condition_variable with the lock held, which it
    // holds again on return. Unlike the _any form, neither the wait nor a
    // signal takes a lock of the condition's own.
    void wait(std::condition_variable& cv) {
        std::unique_lock<std::mutex> native(mu_.native(), std::adopt_lock);
        cv.wait(native);
        native.release();
    }
    template <class Clock, class Duration>
    std::cv_status waitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock<std::mutex> native(mu_.native(), std::adopt_lock);
        const std::cv_status status = cv.wait_until(native, deadline);
        native.release();
        return status;
    }
    template <class Rep, class Period>
    std::cv_status waitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout) {
        return waitUntil(cv, std::chrono::steady_clock::now() + timeout);
    }

private:
    Mutex& mu_;
    bool owned_;
};

}  // namespace vexa
