/*
 * Reads a process's identity and state from /proc, and probes whether a Unix socket path has a
 * listener. identifyProcess takes the name and real uid from status, the first argument from
 * cmdline and the executable path from the exe link. describe and programName turn that record
 * into text for messages. probeListener connects without waiting and returns the listener's
 * credentials through PeerCredentials.
 */
#include "utils/ProcessInfo.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "utils/PeerCredentials.h"
#include "utils/UserGroups.h"

namespace vexa {

namespace {

std::string procPath(int pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

std::string fileNameOf(const std::string& path) {
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole string is kept:
    // "bin/ls" gives "ls" and "ls" stays "ls".
    return path.substr(path.rfind('/') + 1);
}

// The exe link names a program replaced since its start "... (deleted)".
std::string programOf(int pid) {
    char target[4096];
    // One byte is held back; readlink writes no terminator, so the returned length is used
    // instead. A failed read or an empty link gives an empty string.
    const ssize_t length = ::readlink(procPath(pid, "exe").c_str(), target, sizeof(target) - 1);
    if (length <= 0) {
        return "";
    }
    std::string path(target, static_cast<size_t>(length));
    const std::string deleted = " (deleted)";
    // For example, "/usr/bin/app (deleted)" becomes "/usr/bin/app"; a path that is nothing but "
    // (deleted)" is kept as it is.
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.resize(path.size() - deleted.size());
    }
    return path;
}

}  // namespace

std::string ProcessIdentity::programName() const {
    // When the exe link could not be read, the first command argument stands in, and its last path
    // component is returned.
    return fileNameOf(program.empty() ? command : program);
}

std::string ProcessIdentity::describe() const {
    if (!found) {
        return "process " + std::to_string(pid) + " (gone)";
    }
    // For example: "process 42 (program /usr/bin/app, user …)". The text falls back to the
    // command, then to the status name.
    const std::string what = program.empty() ? "command " + (command.empty() ? name : command) : "program " + program;
    const std::string user = uid < 0 ? std::string("unknown") : describeUser(static_cast<unsigned>(uid));
    return "process " + std::to_string(pid) + " (" + what + ", user " + user + ")";
}

ProcessIdentity identifyProcess(int pid) {
    ProcessIdentity identity;
    identity.pid = pid;
    // found stays false here and on an unreadable status, so describe reports the process as gone.
    if (pid <= 0) {
        return identity;
    }
    // The directory belongs to the process's effective user; its status
    // tells the real one, which is what a refusal should name.
    std::ifstream status(procPath(pid, "status"));
    if (!status) {
        return identity;
    }
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 5, "Name:") == 0) {
            const size_t start = line.find_first_not_of(" \t", 5);
            identity.name = start == std::string::npos ? "" : line.substr(start);
        } else if (line.compare(0, 4, "Uid:") == 0) {
            // strtol takes the first number after "Uid:", which is the real uid among the ones
            // listed on that line.
            identity.uid = std::strtol(line.c_str() + 4, nullptr, 10);
        }
    }
    std::ifstream cmdline(procPath(pid, "cmdline"));
    // Reading up to the first NUL keeps only the first argument. An empty cmdline leaves command
    // empty.
    std::getline(cmdline, identity.command, '\0');
    identity.program = programOf(pid);
    identity.found = true;
    return identity;
}

char processState(int pid) {
    if (pid <= 0) {
        return '\0';
    }
    std::ifstream stat(procPath(pid, "stat"));
    std::string line;
    if (!std::getline(stat, line)) {
        return '\0';
    }
    // "pid (name) S ...": the name may hold blanks and parentheses itself.
    const size_t close = line.rfind(')');
    // For example, in "42 (x) R 1" the last ')' is at index 5, so index 7 gives 'R'. A line that
    // ends right after ')' gives '\0'.
    return close == std::string::npos || close + 2 >= line.size() ? '\0' : line[close + 2];
}

int probeListener(const std::string& path, PeerCredentials* peer) {
    sockaddr_un address{};
    // The path and its terminating zero must fit in sun_path, which the zeroed address already
    // holds. The result is 1 for a listener whose credentials were read, 0 for nothing listening
    // (ENOENT or ECONNREFUSED), and -1 otherwise.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    // SOCK_NONBLOCK keeps connect from waiting on a listener that does not accept.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    int result = 0;
    if (rc == 0) {
        result = peerCredentialsOf(fd, *peer) ? 1 : -1;
    } else if (errno != ENOENT && errno != ECONNREFUSED) {
        // EAGAIN: someone listens with a full backlog; who cannot be told.
        result = -1;
    }
    ::close(fd);
    return result;
}

}  // namespace vexa
