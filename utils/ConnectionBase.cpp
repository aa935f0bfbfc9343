#include "utils/ConnectionBase.h"

#include <chrono>
#include <condition_variable>
#include <stdexcept>

#include "utils/ErrorWithException.h"
#include "utils/IpcReport.h"
#include "utils/Log.h"

namespace IPC {

vexa::Mutex ConnectionBase::m_fd_mutex;
ConnectionBase* ConnectionBase::m_fd_map[IPC_CONN_FD_MAX] = {};
int ConnectionBase::m_generation[IPC_CONN_FD_MAX] = {};
int ConnectionBase::m_used = 0;

namespace {
// Signalled (under m_fd_mutex) whenever a pin is dropped.
std::condition_variable_any& pinsReleased() {
    static std::condition_variable_any cv;
    return cv;
}
constexpr auto kPinWait = std::chrono::seconds(10);
}  // namespace

void report(const std::string& text, const char* file, int line, int error) {
    errorWithException(text, file, line, error, false);
}

ConnectionBase::ConnectionBase(Poller* poller) : m_poller(poller) {
    {
        vexa::MutexLock lock(m_fd_mutex);
        for (int i = 0; i < IPC_CONN_FD_MAX; ++i) {
            if (m_fd_map[i] == nullptr) {
                m_fd_map[i] = this;
                ++m_used;
                m_generation[i] = m_generation[i] % kMaxGeneration + 1;
                m_slot = i;
                m_simulateFD = m_generation[i] * IPC_CONN_FD_MAX + i;
                break;
            }
        }
    }
    IPC_ASSERT(m_simulateFD >= 0);
}

ConnectionBase::~ConnectionBase() {
    vexa::MutexLock lock(m_fd_mutex);
    if (m_slot >= 0 && m_fd_map[m_slot] == this) {
        m_fd_map[m_slot] = nullptr;
        --m_used;
    }
    m_simulateFD = -1;
}

void ConnectionBase::setUserName(const std::string& name) {
    vexa::MutexLock lock(m_nameMutex);
    m_userName = name;
}

std::string ConnectionBase::getUserName() const {
    vexa::MutexLock lock(m_nameMutex);
    return m_userName;
}

void ConnectionPtr::reset() {
    if (m_connection != nullptr) {
        ConnectionBase* connection = m_connection;
        m_connection = nullptr;
        ConnectionBase::unpin(connection);
    }
}

ConnectionPtr ConnectionBase::pin(int id) {
    IPC_ASSERT(id >= 0);
    vexa::MutexLock lock(m_fd_mutex);
    ConnectionBase* entry = m_fd_map[slotOfId(id)];
    if (entry == nullptr || entry->m_simulateFD != id || (entry->m_pinState.load() & kRetired) != 0)
        return ConnectionPtr();
    entry->m_pinState.fetch_add(1);
    return ConnectionPtr(entry);
}

ConnectionPtr ConnectionBase::getConnectionById(int id) {
    ConnectionPtr connection = pin(id);
    if (!connection)
        IPC_REPORT("Can't find connection for fd(" << id << ")");
    return connection;
}

ConnectionPtr ConnectionBase::findConnectionById(int id) {
    return id < 0 ? ConnectionPtr() : pin(id);
}

// Nobody waits for the pins of a connection with neither flag: its pin goes
// without the lock. The CAS fails when a flag was set since the load.
void ConnectionBase::unpin(ConnectionBase* connection) {
    unsigned state = connection->m_pinState.load();
    while ((state & (kCloseQueued | kRetired)) == 0) {
        if (connection->m_pinState.compare_exchange_weak(state, state - 1))
            return;
    }
    unpinLocked(connection);
}

// The last pin of a connection closed by id wakes its poller, which is alive
// while the pin is held (its destructor waits for pins); the wake-up runs
// under the table lock so the poller cannot retire the connection before.
void ConnectionBase::unpinLocked(ConnectionBase* connection) {
    vexa::MutexLock lock(m_fd_mutex);
    unsigned state = connection->m_pinState.load();
    if ((state & kPinMask) == 1 && (state & kCloseQueued) != 0)
        connection->wakePoller();
    state = connection->m_pinState.fetch_sub(1) - 1;
    // Only a retired connection's destructor waits for its pins.
    if ((state & kPinMask) == 0 && (state & kRetired) != 0)
        pinsReleased().notify_all();
}

void ConnectionBase::close(int id) {
    ConnectionPtr connection = pin(id);
    if (!connection)
        return;
    {
        vexa::MutexLock lock(m_fd_mutex);
        connection->m_pinState.fetch_or(kCloseQueued);
    }
    if (!connection->queueCloseOnPoller())
        LOGE("Error: connection(%d) closed by id has no poller", id);
}

bool ConnectionBase::hasFreeSlot() {
    vexa::MutexLock lock(m_fd_mutex);
    return m_used < IPC_CONN_FD_MAX;
}

int ConnectionBase::freeSlots() {
    vexa::MutexLock lock(m_fd_mutex);
    return IPC_CONN_FD_MAX - m_used;
}

bool ConnectionBase::tryRetire(ConnectionBase* connection) {
    vexa::MutexLock lock(m_fd_mutex);
    unsigned state = connection->m_pinState.load();
    // Retired only with no pin: a CAS, as a lock-free unpin may race.
    do {
        if ((state & kPinMask) != 0)
            return false;
    } while (!connection->m_pinState.compare_exchange_weak(state, state | kRetired));
    return true;
}

void ConnectionBase::retireAndWaitForPins() {
    vexa::UniqueLock lock(m_fd_mutex);
    if ((m_pinState.fetch_or(kRetired) & kPinMask) == 0)
        return;
    // Only wake users when there are any: a shutdown reaches every process
    // sharing the socket, e.g. a forked child tearing down its copy.
    lock.unlock();
    shutdownIO();
    lock.lock();
    auto deadline = std::chrono::steady_clock::now() + kPinWait;
    auto pins = [this] { return static_cast<int>(m_pinState.load() & kPinMask); };
    while (pins() > 0) {
        if (pinsReleased().wait_until(lock, deadline) == std::cv_status::timeout && pins() > 0) {
            LOGE("Error: connection(%d) destroyed while still in use by %d thread(s)", m_simulateFD, pins());
            break;
        }
    }
}

void ConnectionBase::writeWithDescriptors(const void* buffer, int size, const int* fds, int count) {
    write(buffer, size);
    for (int i = 0; i < count; ++i)
        write(fds[i]);
}

}  // namespace IPC
