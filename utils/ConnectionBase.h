// Abstract socket connection and the process-wide connection table.
//
// Every connection takes the lowest free slot of a table of IPC_CONN_FD_MAX
// entries when it is constructed; that slot number, the connection id, is what
// the layers above pass around instead of the system descriptor.
//
// Lifetime. A connection looked up by id is handed out pinned: the returned
// shared_ptr keeps the object alive (it does not own it) until the last copy
// is dropped. The poller deletes a connection closed by id only once no pin is
// left, and shuts its socket down first so that a pinned reader or writer on
// another thread fails at once instead of blocking. Keep pins short: hold one
// for the duration of a read or a write, not across waits.
//
// Errors of this layer are reported through errorWithException, i.e. the calls
// throw std::runtime_error carrying the text, unless stated otherwise.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace IPC {

class Poller;
struct PollEvent;
class ConnectionBase;

constexpr int IPC_CONN_FD_MAX = 2048;

// (group, user, mode) as handed out by AccessController::getAccessAttribute.
using AccessAttribute = std::tuple<std::string, std::string, int>;

// A pinned connection: the object stays alive while any copy exists.
using ConnectionPtr = std::shared_ptr<ConnectionBase>;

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
    // Takes the lowest free slot. Throws (guard "m_simulateFD >= 0") when all
    // IPC_CONN_FD_MAX slots are taken.
    explicit ConnectionBase(Poller* poller);
    // Frees the slot.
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
    // Receives one descriptor passed by the peer; the caller owns it.
    virtual void read(int& fd) = 0;
    // Passes a copy of fd to the peer; fd stays owned by the caller.
    virtual void write(int fd) = 0;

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

    int getId() const { return m_simulateFD; }
    Poller* getPoller() const { return m_poller.load(); }
    void setPoller(Poller* poller) { m_poller.store(poller); }

    // Client name, printed in read and write error texts. Any thread.
    void setUserName(const std::string& name);
    std::string getUserName() const;

    // The connection with this id, pinned. Throws on an id outside
    // 0..IPC_CONN_FD_MAX-1 and on an empty (or already retired) entry. Any thread.
    static ConnectionPtr getConnectionById(int id);
    // Deferred close: queues the connection on its poller's pending-close list;
    // its next wait deletes it. Nothing for an empty entry; throws on an id out
    // of range. Any thread; returns at once.
    static void close(int id);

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
    static void unpin(ConnectionBase* connection);

    std::atomic<Poller*> m_poller;
    int m_simulateFD = -1;  // constant between constructor and destructor

    mutable std::mutex m_nameMutex;
    std::string m_userName;  // guarded by m_nameMutex

    std::atomic<int> m_sendTimeoutMs{0};
    std::atomic<int> m_recvTimeoutMs{0};

    // The table fields below and in every connection are guarded by m_fd_mutex.
    int m_pins = 0;
    bool m_retired = false;
    static ConnectionBase* m_fd_map[IPC_CONN_FD_MAX];
    static std::mutex m_fd_mutex;
};

}  // namespace IPC
