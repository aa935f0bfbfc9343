// Abstract socket connection and the process-wide connection table.
//
// Every connection takes the lowest free slot of a table of IPC_CONN_FD_MAX
// entries when it is constructed. Its connection id, what the layers above
// pass around instead of the system descriptor, is
//     generation * IPC_CONN_FD_MAX + slot
// where the slot's generation counts 1, 2, ... up to kMaxGeneration and then
// starts at 1 again. Ids are therefore always > 0 (<= 0 never names a
// connection), and an id kept after its connection was deleted never reaches
// the next connection in the same slot: lookups and closes compare the whole
// id.
//
// Lifetime. A connection looked up by id is handed out pinned: the returned
// ConnectionPtr keeps the object alive (it does not own it) until it is
// dropped. The poller deletes a connection closed by id only once no pin is
// left, and shuts its socket down first so that a pinned reader or writer on
// another thread fails at once instead of blocking. Keep pins short: hold one
// for the duration of a read or a write, not across waits.
//
// Errors of this layer are reported through errorWithException, i.e. the calls
// throw std::runtime_error carrying the text, unless stated otherwise.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "utils/ThreadAnnotations.h"

namespace IPC {

class Poller;
struct PollEvent;
class ConnectionBase;

constexpr int IPC_CONN_FD_MAX = 2048;
// Highest slot generation: the largest id, kMaxGeneration * IPC_CONN_FD_MAX +
// IPC_CONN_FD_MAX - 1, is INT_MAX.
constexpr int kMaxGeneration = 0x7fffffff / IPC_CONN_FD_MAX;

// The table slot a connection id names (any int maps to a valid slot); one
// live connection at most holds it at a time.
inline int slotOfId(int id) {
    return static_cast<int>(static_cast<unsigned>(id) % static_cast<unsigned>(IPC_CONN_FD_MAX));
}

// Thrown by writeWithDescriptors, with nothing written, when one of the
// descriptors to pass is not open (say, closed behind its owner's back).
// The stream is still in step: the connection stays usable.
class DescriptorNotOpen : public std::runtime_error {
public:
    explicit DescriptorNotOpen(int fd)
        : std::runtime_error("descriptor " + std::to_string(fd) + " is not open"), m_fd(fd) {}
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// (group, user, mode) as handed out by AccessController::getAccessAttribute.
using AccessAttribute = std::tuple<std::string, std::string, int>;

// A pinned connection: the object stays alive (it is not owned) until the
// handle is reset or destroyed. Move-only; pinning and unpinning allocate
// nothing, and dropping a pin takes no lock unless its connection was closed
// by id or is being retired.
class ConnectionPtr {
public:
    ConnectionPtr() = default;
    ConnectionPtr(std::nullptr_t) {}
    ConnectionPtr(ConnectionPtr&& other) noexcept : m_connection(other.m_connection) { other.m_connection = nullptr; }
    ConnectionPtr& operator=(ConnectionPtr&& other) noexcept {
        if (this != &other) {
            reset();
            m_connection = other.m_connection;
            other.m_connection = nullptr;
        }
        return *this;
    }
    ConnectionPtr(const ConnectionPtr&) = delete;
    ConnectionPtr& operator=(const ConnectionPtr&) = delete;
    ~ConnectionPtr() { reset(); }

    // Drops the pin.
    void reset();
    ConnectionBase* get() const { return m_connection; }
    ConnectionBase* operator->() const { return m_connection; }
    ConnectionBase& operator*() const { return *m_connection; }
    explicit operator bool() const { return m_connection != nullptr; }
    friend bool operator==(const ConnectionPtr& a, std::nullptr_t) { return a.m_connection == nullptr; }
    friend bool operator!=(const ConnectionPtr& a, std::nullptr_t) { return a.m_connection != nullptr; }

private:
    friend class ConnectionBase;
    // Takes over a pin already counted.
    explicit ConnectionPtr(ConnectionBase* pinned) : m_connection(pinned) {}

    ConnectionBase* m_connection = nullptr;
};

// Outcome of ConnectionBase::receiveSome.
enum class ReceiveStatus {
    Data,        // bytes arrived (and maybe descriptors)
    Empty,       // nothing waiting
    PeerClosed,  // orderly shutdown by the peer
    Failed,      // socket error, or no socket
    BadControl,  // foreign control data, or too many descriptors: the stream is unusable
    // Bytes arrived (*count), but descriptors the peer passed with them did
    // not: this process is at its descriptor limit. Any that came are closed;
    // the bytes are whole, so the stream is still in step.
    DescriptorsLost,
};

class NonCopyable {
protected:
    NonCopyable() = default;
    ~NonCopyable() = default;

public:
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;
};

class ConnectionBase : private NonCopyable {
public:
    // Takes the lowest free slot and its next generation. Throws (guard
    // "m_simulateFD >= 0") when all IPC_CONN_FD_MAX slots are taken.
    explicit ConnectionBase(Poller* poller);
    // Frees the slot; its id is never handed out again until the generation
    // wraps.
    virtual ~ConnectionBase();

    virtual int nativeHandle() = 0;

    // Without count: blocks until exactly size bytes arrived, throws on error,
    // peer close or a stall (no byte for the receive time-out). With count: one
    // non-blocking read; *count gets the bytes read (0: nothing or peer closed).
    virtual void read(void* buffer, int size, int* count) = 0;
    // Writes all size bytes; throws on failure or a stall (no byte accepted for
    // the send time-out). A slow but steady reader never trips the time-out.
    virtual void write(const void* buffer, int size) = 0;
    // One send attempt that never waits: the bytes the socket took (0 when its
    // buffer is full), or -1 when the peer is gone, the socket failed, the
    // connection has no socket or the arguments are invalid. Never throws.
    // Same threading rule as write: one writer at a time.
    virtual int writeSome(const void* buffer, int size) = 0;
    // One receive that never waits, for up to size bytes. On Data, *count gets
    // the bytes read and descriptors passed with them are appended to
    // *descriptors in arrival order (close-on-exec, owned by the caller). On
    // BadControl and DescriptorsLost, descriptors that came are already
    // closed. One reader at a time. Never throws.
    virtual ReceiveStatus receiveSome(void* buffer, int size, int* count, std::vector<int>* descriptors) = 0;
    // Receives one descriptor passed by the peer; the caller owns it.
    virtual void read(int& fd) = 0;
    // Passes a copy of fd to the peer; fd stays owned by the caller.
    virtual void write(int fd) = 0;
    // write(buffer, size), then write(fd) for each of the `count` fds: the
    // same bytes and descriptor messages, so the peer reads them as it would
    // those calls'. A platform may send them in one call, so that the peer's
    // reader mostly finds them all when it wakes. A platform that can ask
    // whether every fd is open within the same call throws DescriptorNotOpen
    // before anything is written when one is not.
    virtual void writeWithDescriptors(const void* buffer, int size, const int* fds, int count);

    virtual void create(const std::string& path, AccessAttribute attribute) = 0;
    // false when the system refused; throws when the socket cannot be made or
    // the connection is not empty.
    virtual bool connect(const std::string& path) = 0;
    virtual void listen() = 0;
    virtual void accept(ConnectionBase* listener) = 0;
    virtual void close() = 0;
    virtual bool connected() = 0;
    virtual void blockPoller() {}
    virtual void unblockPoller() {}
    // The poller's side of a close by id, reached through the concrete
    // connection so that this layer needs no poller of its own. Queues this
    // connection on its poller for deletion and wakes it; false, doing
    // nothing, without a poller. Any thread.
    virtual bool queueCloseOnPoller() = 0;
    // Wakes this connection's poller, if any. Called under the connection
    // table's lock; must not take it.
    virtual void wakePoller() = 0;
    // Turns an epoll event mask into the flags of event (poller thread only).
    virtual void notify(int, int, unsigned long events, PollEvent* event) = 0;
    // Makes pending and future reads and writes fail at once without releasing
    // the descriptor (so it cannot be reused under a pinned user). Any thread.
    virtual void shutdownIO() {}

    // Per-connection stall time-outs in milliseconds for blocking reads and
    // writes: the longest wait for the next byte to move (every byte moved
    // restarts it). 0 or less waits forever (the default).
    void setSendTimeout(int ms) { m_sendTimeoutMs.store(ms); }
    void setReceiveTimeout(int ms) { m_recvTimeoutMs.store(ms); }
    int getSendTimeout() const { return m_sendTimeoutMs.load(); }
    int getReceiveTimeout() const { return m_recvTimeoutMs.load(); }

    // The full id (generation and slot); -1 before a slot is taken and after
    // destruction.
    int getId() const { return m_simulateFD; }
    Poller* getPoller() const { return m_poller.load(); }
    void setPoller(Poller* poller) { m_poller.store(poller); }

    // Client name, printed in read and write error texts. Any thread.
    void setUserName(const std::string& name);
    std::string getUserName() const;

    // The connection with this id, pinned. Throws the guard "id >= 0" on a
    // negative id and "Can't find connection for fd(<id>)" when no live
    // connection has this id (never had, already deleted or retired, or its
    // slot now holds a later generation). Any thread.
    static ConnectionPtr getConnectionById(int id);
    // The same without a report: null when no live connection has this id
    // (negative ids included). For callers to whom a departed peer is normal.
    static ConnectionPtr findConnectionById(int id);
    // Deferred close: queues the connection on its poller's pending-close list
    // and wakes the poller, whose wait deletes it at once (or, while pins are
    // held, as soon as the last one is dropped). Nothing when no live
    // connection has this id; throws the guard "id >= 0" on a negative id.
    // Any thread; returns at once.
    static void close(int id);
    // Whether a connection constructed now would get a slot. Any thread; the
    // answer may be stale by the time it is used unless one thread constructs
    // all connections (as the listen thread does).
    static bool hasFreeSlot();
    // How many slots are free now; the same caveat.
    static int freeSlots();

    // Poller side of the deferred close: under the table lock, when no pin is
    // held, marks the connection retired (no new pins) and returns true; the
    // caller then deletes it.
    static bool tryRetire(ConnectionBase* connection);

protected:
    // First step of a most-derived destructor: refuses new pins and, when
    // pins are held, wakes their users (shutdownIO) and waits (bounded) until
    // every one has let go.
    void retireAndWaitForPins();

private:
    friend class ConnectionPtr;
    static void unpin(ConnectionBase* connection);
    // The last pin, or one of a connection closed by id or retiring: under
    // the table lock, wakes whoever waits for it.
    static void unpinLocked(ConnectionBase* connection);
    // The live, unretired connection with this id, pinned; null when none.
    static ConnectionPtr pin(int id);

    std::atomic<Poller*> m_poller;
    int m_simulateFD = -1;  // constant between constructor and destructor
    int m_slot = -1;        // likewise

    std::atomic<int> m_sendTimeoutMs{0};
    std::atomic<int> m_recvTimeoutMs{0};

    mutable vexa::Mutex m_nameMutex;
    std::string m_userName GUARDED_BY(m_nameMutex);

    // The table: shared by every connection of the process.
    static vexa::Mutex m_fd_mutex;
    static ConnectionBase* m_fd_map[IPC_CONN_FD_MAX] GUARDED_BY(m_fd_mutex);
    static int m_generation[IPC_CONN_FD_MAX] GUARDED_BY(m_fd_mutex);  // last given per slot
    static int m_used GUARDED_BY(m_fd_mutex);                         // non-null entries
    // This connection's table state, one word: the pin count and two flags,
    // closed by id (awaiting deletion) and retired (no new pins). Pins are
    // taken and flags set under m_fd_mutex; a pin of a connection with
    // neither flag is dropped by a compare-and-swap alone, which fails when
    // a flag was set meanwhile, so whoever sets one sees every later drop.
    static constexpr unsigned kCloseQueued = 1u << 30;
    static constexpr unsigned kRetired = 1u << 31;
    static constexpr unsigned kPinMask = kCloseQueued - 1;
    std::atomic<unsigned> m_pinState{0};
};

}  // namespace IPC
