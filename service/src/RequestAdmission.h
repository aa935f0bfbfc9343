// How many requests of each connection the listen thread lets into the
// managers' queues at once. The queues are shared by every client, so a peer
// that writes requests faster than they are answered must wait at its own
// socket, not in front of everyone else.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "utils/ThreadAnnotations.h"

namespace vexa {

// A request is in flight from its admission until its ticket is dropped (the
// request object is freed once its answer is built, or when it is dropped).
//
// Admission rule: a connection with nothing in flight is always admitted, so
// a client that waits for each answer is never held back; otherwise it is
// admitted while it has fewer than `perConnection` in flight and all
// connections together fewer than `total`. A connection that is refused is
// paused; once a ticket release makes it admissible again, its id is handed
// out by takeResumable() and the wake-up function runs.
//
// Thread-safety: every member may be called from any thread. Tickets may be
// dropped on any thread, also after the owner is gone; the wake-up function
// is called under the object's lock and must not block.
class RequestAdmission {
public:
    using Ticket = std::shared_ptr<void>;

    RequestAdmission(int perConnection, int total);

    RequestAdmission(const RequestAdmission&) = delete;
    RequestAdmission& operator=(const RequestAdmission&) = delete;

    // A ticket for one more request of connection `id`, or null when the
    // connection must wait: it is then paused.
    static Ticket admit(const std::shared_ptr<RequestAdmission>& self, int id);

    // The paused connections that may be admitted again, each once.
    std::vector<int> takeResumable();

    // The connection is gone: it is no longer paused or handed out. Its
    // tickets still count until they are dropped.
    void forget(int id);

    // Called when a paused connection becomes admissible; null to stop.
    void setWakeUp(std::function<void()> wakeUp);

    int inFlight(int id);
    int totalInFlight();

private:
    // Requests in flight of one connection id.
    struct Count {
        int id = 0;
        int count = 0;
    };

    void release(int id);
    bool admissible(int id) const REQUIRES(mutex_);
    void collectResumable() REQUIRES(mutex_);
    // The count of `id`, made when absent; null for `find` when absent.
    int& countOf(int id) REQUIRES(mutex_);
    const int* find(int id) const REQUIRES(mutex_);
    // Drops the entry of `id` once its count is 0.
    void dropIfIdle(int id) REQUIRES(mutex_);

    // Constant after construction.
    const int perConnection_;
    const int total_;

    Mutex mutex_;
    // By connection slot, so that admitting a request allocates nothing; an
    // id whose slot is taken by an earlier connection's requests still in
    // flight is counted in `overflow_`.
    std::vector<Count> slots_ GUARDED_BY(mutex_);
    std::map<int, int> overflow_ GUARDED_BY(mutex_);
    int totalInFlight_ GUARDED_BY(mutex_) = 0;
    std::set<int> paused_ GUARDED_BY(mutex_);
    std::vector<int> resumable_ GUARDED_BY(mutex_);
    std::function<void()> wakeUp_ GUARDED_BY(mutex_);
};

}  // namespace vexa
