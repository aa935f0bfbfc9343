// Unix-domain stream connection.
//
// States: empty (after construction and close), listening (after listen),
// connected (after accept or a successful connect). create, accept and connect
// need the empty state.
//
// Threads: one thread reads and one thread at a time writes (the owners see to
// it); close() may race with them: it shuts the socket down first, so a
// blocked reader or writer wakes and fails. Writes never raise SIGPIPE.
// All failures throw std::runtime_error (through errorWithException) with the
// texts documented per call, except connect's refusal, which returns false.
#pragma once

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <string>

#include "utils/ConnectionBase.h"
#include "utils/ThreadAnnotations.h"

namespace IPC {

// Thrown by accept when the process or the system has no descriptor left.
// Unlike the other failures it is not written to standard error: it repeats
// for as long as the shortage lasts, and its catcher reports it once.
class OutOfDescriptors : public std::runtime_error {
public:
    OutOfDescriptors() : std::runtime_error("accept failed: out of descriptors") {}
};

class ConnectionUDS : public ConnectionBase {
public:
    explicit ConnectionUDS(Poller* poller);
    ~ConnectionUDS() override;

    int nativeHandle() override { return m_fd.load(); }

    void read(void* buffer, int size, int* count) override;
    void write(const void* buffer, int size) override;
    int writeSome(const void* buffer, int size) override;
    ReceiveStatus receiveSome(void* buffer, int size, int* count, std::vector<int>* descriptors) override;
    void read(int& fd) override;
    void write(int fd) override;
    // A small frame and its descriptor messages go out in one system call
    // (each still its own message); the rest of what the socket did not take
    // goes as write() and write(fd) would send it.
    void writeWithDescriptors(const void* buffer, int size, const int* fds, int count) override;

    // Creates the socket and binds it to path ("/var/tmp/" + zero-filled pid
    // when empty), replacing any file of that name; the socket file gets the
    // attribute's group and mode before anyone can connect to it. Throws
    // ("... bind() failed.", or the attribute text) on failure; the state stays
    // empty and listen() makes it listening.
    void create(const std::string& path, AccessAttribute attribute) override;
    bool connect(const std::string& path) override;
    void listen() override;
    void accept(ConnectionBase* listener) override;
    // Listener only: true while the file at its path is still the socket
    // that create() bound there (nobody removed or replaced it). Never
    // throws; any thread.
    bool holdsSocketFile();
    // Frees `path` for create(): a file there is removed, a directory
    // removed or moved aside (renamed to path + ".moved." + its inode), which
    // create() alone cannot replace. 0 when the name was free or a file went,
    // 1 when a directory went, -1 with errno when the name stays taken.
    // Never throws.
    static int clearSocketName(const std::string& path);
    // Listener only: the file at its path is no longer this socket's (a new
    // listener took the name), so close() leaves it.
    void releaseSocketFile();

    // Unregisters from the poller, closes the socket and removes the socket
    // file this connection created (unless released). Safe to call
    // repeatedly.
    void close() override;
    bool connected() override { return m_state.load() == STATE_CONNECTED; }
    void blockPoller() override;
    void unblockPoller() override;
    bool queueCloseOnPoller() override;
    void wakePoller() override;
    void notify(int, int, unsigned long events, PollEvent* event) override;
    void shutdownIO() override;

    // Sets (block) or clears O_NONBLOCK; true when the flags were written.
    // Reads and writes do not depend on this mode: they wait with their own
    // time-outs.
    bool set_block_mode(bool block);

    // Gives the socket file its group and mode; throws std::runtime_error
    // ("failed to change attribute to file descriptor ...") when refused.
    void setConnectionAccessAttribute(const std::string& path, AccessAttribute attribute);

    // For a listener whose owner cannot take another connection (the table is
    // full): accepts one pending connection, if any, and closes it at once,
    // so that the peer sees its connection end and the listener stops being
    // readable. Never waits. true when a connection was refused; false when
    // none was pending, on an error, or when listener is not a listening
    // ConnectionUDS. Listen thread only; never throws.
    static bool refusePending(ConnectionBase* listener);

    // Listener only: keeps one descriptor in reserve, so that when the process
    // has run out of them a pending connection can still be taken off the
    // queue and closed (see shedPending). Never throws; false when none could
    // be opened. The spare is closed with the connection.
    bool reserveSpareDescriptor();
    // For a listener whose accept failed with OutOfDescriptors: gives up the
    // spare, accepts one pending connection and closes it at once (its peer
    // sees the end), then takes the spare again. true when a connection was
    // shed; false when there was no spare or the accept still failed. Listen
    // thread only; never throws.
    bool shedPending();
    // Listener only: a connection waits to be accepted. Never waits; never
    // throws.
    bool hasPending();

    // How many more descriptors this process may open now; -1 when that
    // cannot be told. *limit (when not null) gets the process's limit. Never
    // throws; any thread.
    static long freeDescriptors(long* limit = nullptr);

    // true when fd >= 0 names an open descriptor of this process. Never throws.
    static bool isValidDescriptor(int fd);
    // Closes fd when fd >= 0 (no retry on EINTR). Never throws. For received
    // descriptors that must be dropped after a failed receive.
    static void closeDescriptor(int fd);

    enum State { STATE_EMPTY = 0, STATE_LISTENING = 1, STATE_CONNECTED = 2 };

private:
    class FdUse;

    void closeLocked() REQUIRES(m_lock);
    void registerWithPoller();  // nothing without a poller
    void requireEmpty(const char* text);
    // A read or write takes the descriptor for its duration: -1 when there is
    // none or close() has begun. Each successful beginUse needs one endUse.
    int beginUse() EXCLUDES(m_ioMutex);
    void endUse() EXCLUDES(m_ioMutex);

    int m_spareFd = -1;  // listen thread only
    std::atomic<bool> m_blocked{false};
    std::atomic<int> m_fd{-1};
    std::atomic<int> m_state{STATE_EMPTY};

    vexa::Mutex m_lock;  // serialises close()
    std::string m_path GUARDED_BY(m_lock);
    // The socket file create() bound: device and inode.
    unsigned long long m_boundDevice GUARDED_BY(m_lock) = 0;
    unsigned long long m_boundInode GUARDED_BY(m_lock) = 0;

    // Reads and writes in progress; close() waits for them to end before it
    // releases the descriptor.
    vexa::Mutex m_ioMutex;
    std::condition_variable_any m_ioIdle;
    int m_ioUsers GUARDED_BY(m_ioMutex) = 0;
    bool m_closing GUARDED_BY(m_ioMutex) = false;
};

}  // namespace IPC
