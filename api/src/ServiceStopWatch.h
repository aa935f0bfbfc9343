// When a client looks whether its service is stopped.
#pragma once

#include <chrono>

namespace vexa {

// A service stopped by a signal (state T) holds its socket and locks and
// answers nothing: a client would wait out every time-out. The receiver asks
// this watch on each quiet poll whether to read the service's state, which
// it does only once an answer has been awaited for a while, and then at
// most once per interval. Clock handed in; not thread-safe (the receiver
// thread's).
class ServiceStopWatch {
public:
    using Clock = std::chrono::steady_clock;

    ServiceStopWatch(Clock::duration quietFor, Clock::duration interval) : quietFor_(quietFor), interval_(interval) {}

    // Something came from the service: the wait starts over.
    void heard() { awaiting_ = false; }

    // On a poll that brought nothing; `awaiting`: a request or task awaits
    // an answer. True when the service's state is to be read now.
    bool due(bool awaiting, Clock::time_point now) {
        if (!awaiting) {
            awaiting_ = false;
            return false;
        }
        if (!awaiting_) {
            awaiting_ = true;
            nextCheck_ = now + quietFor_;
            return false;
        }
        if (now < nextCheck_) {
            return false;
        }
        nextCheck_ = now + interval_;
        return true;
    }

private:
    const Clock::duration quietFor_;
    const Clock::duration interval_;
    // An answer is awaited since a poll that set nextCheck_.
    bool awaiting_ = false;
    Clock::time_point nextCheck_{};
};

}  // namespace vexa
