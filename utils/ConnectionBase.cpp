#include "utils/ConnectionBase.h"

#include <chrono>
#include <condition_variable>
#include <stdexcept>

#include "utils/ErrorWithException.h"
#include "utils/IpcReport.h"
#include "utils/Log.h"
#include "utils/Poller.h"

namespace IPC {

ConnectionBase* ConnectionBase::m_fd_map[IPC_CONN_FD_MAX] = {};
std::mutex ConnectionBase::m_fd_mutex;

namespace {
// Signalled (under m_fd_mutex) whenever a pin is dropped.
std::condition_variable& pinsReleased() {
    static std::condition_variable cv;
    return cv;
}
constexpr auto kPinWait = std::chrono::seconds(10);
}  // namespace

void report(const std::string& text, const char* file, int line, int error) {
    errorWithException(text, file, line, error, false);
}

ConnectionBase::ConnectionBase(Poller* poller) : m_poller(poller) {
    {
        std::lock_guard<std::mutex> lock(m_fd_mutex);
        for (int i = 0; i < IPC_CONN_FD_MAX; ++i) {
            if (m_fd_map[i] == nullptr) {
                m_fd_map[i] = this;
                m_simulateFD = i;
                break;
            }
        }
    }
    IPC_ASSERT(m_simulateFD >= 0);
}

ConnectionBase::~ConnectionBase() {
    std::lock_guard<std::mutex> lock(m_fd_mutex);
    if (m_simulateFD >= 0 && m_simulateFD < IPC_CONN_FD_MAX && m_fd_map[m_simulateFD] == this)
        m_fd_map[m_simulateFD] = nullptr;
    m_simulateFD = -1;
}

void ConnectionBase::setUserName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_nameMutex);
    m_userName = name;
}

std::string ConnectionBase::getUserName() const {
    std::lock_guard<std::mutex> lock(m_nameMutex);
    return m_userName;
}

ConnectionPtr ConnectionBase::getConnectionById(int id) {
    int fd = id;
    IPC_ASSERT(fd >= 0 && fd < IPC_CONN_FD_MAX);
    ConnectionBase* connection = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_fd_mutex);
        connection = m_fd_map[id];
        if (connection != nullptr && !connection->m_retired)
            ++connection->m_pins;
        else
            connection = nullptr;
    }
    if (connection == nullptr)
        IPC_REPORT("Can't find connection for fd(" << id << ")");
    return ConnectionPtr(connection, &ConnectionBase::unpin);
}

void ConnectionBase::unpin(ConnectionBase* connection) {
    std::lock_guard<std::mutex> lock(m_fd_mutex);
    if (--connection->m_pins == 0)
        pinsReleased().notify_all();
}

void ConnectionBase::close(int id) {
    int fd = id;
    IPC_ASSERT(fd >= 0 && fd < IPC_CONN_FD_MAX);
    ConnectionPtr connection;
    {
        std::lock_guard<std::mutex> lock(m_fd_mutex);
        ConnectionBase* entry = m_fd_map[id];
        if (entry == nullptr || entry->m_retired)
            return;
        ++entry->m_pins;
        connection = ConnectionPtr(entry, &ConnectionBase::unpin);
    }
    Poller* poller = connection->getPoller();
    if (poller != nullptr)
        poller->queueClose(connection.get());
    else
        LOGE("Error: connection(%d) closed by id has no poller", id);
}

bool ConnectionBase::tryRetire(ConnectionBase* connection) {
    std::lock_guard<std::mutex> lock(m_fd_mutex);
    if (connection->m_pins > 0)
        return false;
    connection->m_retired = true;
    return true;
}

void ConnectionBase::retireAndWaitForPins() {
    std::unique_lock<std::mutex> lock(m_fd_mutex);
    m_retired = true;
    if (m_pins == 0)
        return;
    // Only wake users when there are any: a shutdown reaches every process
    // sharing the socket, e.g. a forked child tearing down its copy.
    lock.unlock();
    shutdownIO();
    lock.lock();
    if (!pinsReleased().wait_for(lock, kPinWait, [this] { return m_pins == 0; }))
        LOGE("Error: connection(%d) destroyed while still in use by %d thread(s)", m_simulateFD, m_pins);
}

}  // namespace IPC
