/*
 * Baselines that skip the library: raw Unix-socket exchanges with the same frame sizes and passed
 * descriptors. measureRawPingPong forks one peer through forkSocketPeer and times one request and
 * answer at a time, along with the CPU and context switches this costs the peer.
 * measureRawThroughput forks an epoll echo server on a listening socket, then uses runChildren for
 * client processes that each keep inFlight requests outstanding and count answers inside the
 * window. RequestSender builds the request frame once and sends it followed by one memfd
 * descriptor per buffer, each in its own sendmsg.
 */
#include "benchmarks/RawPingPong.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include "benchmarks/BenchTiming.h"
#include "benchmarks/InferenceChildren.h"
#include "benchmarks/ProcessStats.h"
#include "benchmarks/RawSockets.h"

namespace bench {

size_t FrameShape::responseUnit() const {
    // The size of one whole answer: all response parts added up.
    size_t total = 0;
    for (size_t bytes : responseBytes) {
        total += bytes;
    }
    return total;
}

namespace {

// One descriptor with 4 data bytes, as the library passes a buffer.
bool sendDescriptor(int socketFd, int fd) {
    // The descriptor travels as SCM_RIGHTS ancillary data alongside a 4-byte ordinary payload.
    int data = 1;
    iovec vector{&data, sizeof(data)};
    // alignas makes the buffer usable as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    std::memset(control, 0, sizeof(control));
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_LEN(sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    // Success only when all 4 bytes went out; MSG_NOSIGNAL turns a closed peer into an error
    // instead of SIGPIPE.
    return ::sendmsg(socketFd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(data));
}

}  // namespace

bool recvAllClosingDescriptors(int fd, char* data, size_t size) {
    // Reads exactly `size` bytes, calling recvClosingDescriptors until transferAll has the whole
    // buffer.
    return transferAll([fd](char* at, size_t left) { return recvClosingDescriptors(fd, at, left, 0); }, data, size);
}

RequestSender::RequestSender(const FrameShape& shape) : frame_(shape.requestBytes, 'q') {
    // The first 4 bytes hold the rest of the frame's length in host order: a 64-byte frame carries
    // 60; frames under 4 bytes carry no length.
    const int32_t length = static_cast<int32_t>(shape.requestBytes >= 4 ? shape.requestBytes - 4 : 0);
    std::memcpy(&frame_[0], &length, frame_.size() >= 4 ? 4 : 0);
    for (int i = 0; i < shape.descriptors; ++i) {
        // A failed memfd_create leaves -1 in the list, which send() then refuses.
        buffers_.push_back(::memfd_create("raw_baseline", MFD_CLOEXEC));
    }
}

RequestSender::~RequestSender() {
    for (int fd : buffers_) {
        ::close(fd);
    }
}

// The frame goes first, then each descriptor in its own sendmsg; the first failure stops the send.
bool RequestSender::send(int socketFd) const {
    if (!sendAll(socketFd, frame_.data(), frame_.size())) {
        return false;
    }
    for (int fd : buffers_) {
        if (fd < 0 || !sendDescriptor(socketFd, fd)) {
            return false;
        }
    }
    return true;
}

namespace {

[[noreturn]] void servePingPong(int fd, const FrameShape& shape) {
    // Answers each whole request with every response part, sent one part at a time; it exits 0
    // when reading ends and 1 when a send fails.
    std::string request(shape.requestUnit(), '\0');
    std::vector<std::string> responses;
    for (size_t bytes : shape.responseBytes) {
        responses.emplace_back(bytes, 'r');
    }
    while (recvAllClosingDescriptors(fd, &request[0], request.size())) {
        for (const std::string& response : responses) {
            if (!sendAll(fd, response.data(), response.size())) {
                ::_exit(1);
            }
        }
    }
    ::_exit(0);
}

}  // namespace

// Also closes the socket and reaps the peer: closing ends the peer's read loop, so waitpid
// returns.
bool measureRawPingPong(const FrameShape& shape, int warmup, int iterations, std::vector<double>* samples,
                        PeerCost* peerCost, std::string* error) {
    int fd = -1;
    pid_t peer = -1;
    if (!forkSocketPeer([&shape](int end) { servePingPong(end, shape); }, &fd, &peer, error)) {
        return false;
    }
    const RequestSender sender(shape);
    std::string response(shape.responseUnit(), '\0');
    bool ok = true;
    ProcessStats before;
    double clientCpuBefore = 0;
    // The loop stops at the first failed round trip.
    for (int i = 0; i < warmup + iterations && ok; ++i) {
        // Peer stats and client thread CPU are taken at the warm-up boundary, so only timed
        // iterations count.
        if (i == warmup) {
            before = readProcessStats(peer);
            clientCpuBefore = threadCpuMicros();
        }
        const Clock::time_point start = Clock::now();
        // One round trip: the whole request and descriptors out, then the whole response in.
        ok = sender.send(fd) && recvAllClosingDescriptors(fd, &response[0], response.size());
        if (i >= warmup) {
            samples->push_back(microsBetween(start, Clock::now()));
        }
    }
    const double clientCpuAfter = threadCpuMicros();
    const ProcessStats after = readProcessStats(peer);
    if (peerCost != nullptr && iterations > 0) {
        peerCost->clientCpuMicros = (clientCpuAfter - clientCpuBefore) / iterations;
        // Averages per timed iteration: 0.02 s of peer CPU over 1000 iterations gives 20 µs.
        peerCost->cpuMicros = (after.cpuSeconds - before.cpuSeconds) * 1e6 / iterations;
        peerCost->contextSwitches = static_cast<double>(after.contextSwitches - before.contextSwitches) / iterations;
    }
    ::close(fd);
    ::waitpid(peer, nullptr, 0);
    if (!ok) {
        *error = "raw ping-pong: the peer stopped answering";
    }
    return ok;
}

namespace {

// One connection of the echo server: bytes read but not yet a whole request,
// bytes owed but not yet written.
struct EchoConnection {
    // Only the number of request bytes is kept, not their contents.
    size_t pendingRequestBytes = 0;
    std::string out;
};

// Reads what is there; answers every whole request. False when the
// connection is over.
bool echoRead(int fd, EchoConnection& connection, const FrameShape& shape, const std::string& answer) {
    // The socket is edge-triggered, so reading goes on until EAGAIN; stopping early would wait for
    // an edge that never comes.
    char buffer[65536];
    for (;;) {
        const ssize_t n = recvClosingDescriptors(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0) {
            // EAGAIN means drained, and the connection stays open.
            return errno == EAGAIN || errno == EINTR;
        }
        if (n == 0) {
            return false;
        }
        connection.pendingRequestBytes += static_cast<size_t>(n);
        // Each whole request adds one answer: with a 64-byte request and 150 bytes pending, two
        // answers and 22 bytes left.
        while (connection.pendingRequestBytes >= shape.requestUnit()) {
            connection.pendingRequestBytes -= shape.requestUnit();
            connection.out += answer;
        }
    }
}

// Sends until the buffer is empty or the socket is full; the sent bytes are cut from the front,
// and the next EPOLLOUT edge resumes the rest.
bool echoWrite(int fd, EchoConnection& connection) {
    while (!connection.out.empty()) {
        const ssize_t n = ::send(fd, connection.out.data(), connection.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            return errno == EAGAIN || errno == EINTR;
        }
        connection.out.erase(0, static_cast<size_t>(n));
    }
    return true;
}

[[noreturn]] void serveEcho(int listenFd, const FrameShape& shape) {
    std::string answer;
    for (size_t bytes : shape.responseBytes) {
        answer += std::string(bytes, 'r');
    }
    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event listenEvent{};
    listenEvent.events = EPOLLIN;
    listenEvent.data.fd = listenFd;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &listenEvent);
    std::map<int, EchoConnection> connections;
    epoll_event events[64];
    for (;;) {
        // Waits without a timeout; the server ends only when it is killed.
        const int count = ::epoll_wait(epollFd, events, 64, -1);
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listenFd) {
                const int accepted = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (accepted >= 0) {
                    epoll_event event{};
                    event.events = EPOLLIN | EPOLLOUT | EPOLLET;
                    event.data.fd = accepted;
                    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, accepted, &event);
                    // Creates an empty state entry for the new connection.
                    connections[accepted];
                }
                continue;
            }
            EchoConnection& connection = connections[fd];
            // Every event runs both a read and a write, whichever edge it came from.
            if (!echoRead(fd, connection, shape, answer) || !echoWrite(fd, connection)) {
                ::close(fd);
                connections.erase(fd);
            }
        }
    }
}

// One client process: `inFlight` requests outstanding, a new one for every
// answer, until the window ends.
ChildReport echoClient(const std::string& path, const FrameShape& shape, int inFlight, double seconds,
                       const WaitGo& waitGo) {
    ChildReport report;
    const int fd = connectUnix(path);
    if (fd < 0) {
        setReportError(&report, "cannot connect to the echo server");
        // Still calls waitGo so the parent's ready count is reached.
        waitGo();
        return report;
    }
    const RequestSender sender(shape);
    // Room for up to inFlight whole responses per recv.
    std::string responses(shape.responseUnit() * static_cast<size_t>(inFlight), '\0');
    const Clock::time_point start = waitGo();
    const Clock::time_point end = start + std::chrono::microseconds(static_cast<long>(seconds * 1e6));
    bool ok = true;
    // Fills the pipeline with inFlight requests before reading anything.
    for (int i = 0; i < inFlight && ok; ++i) {
        ok = sender.send(fd);
    }
    size_t partial = 0;
    Clock::time_point now = start;
    while (ok && now < end) {
        const ssize_t n = ::recv(fd, &responses[0], responses.size(), 0);
        if (n <= 0) {
            // EOF or an error other than EINTR ends the loop with ok false; EINTR retries.
            ok = n < 0 && errno == EINTR;
            continue;
        }
        partial += static_cast<size_t>(n);
        // With a 100-byte response unit and 250 bytes received, 2 answers count and 50 bytes carry
        // over.
        const size_t whole = partial / shape.responseUnit();
        partial %= shape.responseUnit();
        now = Clock::now();
        for (size_t i = 0; i < whole && ok; ++i) {
            // An answer after the window ends is not counted and gets no new request.
            if (now < end) {
                ++report.completed;
                ok = sender.send(fd);
            }
        }
    }
    ::close(fd);
    report.windowSeconds = seconds;
    report.ok = ok ? 1 : 0;
    if (!ok) {
        setReportError(&report, "echo client lost its connection");
    }
    return report;
}

}  // namespace

bool measureRawThroughput(const std::string& path, const FrameShape& shape, int clients, int inFlight, double seconds,
                          RawThroughput* result, std::string* error) {
    // The socket listens before the fork, so the server inherits it and the parent closes its own
    // copy.
    const int listenFd = listenUnix(path, 128);
    if (listenFd < 0) {
        *error = "cannot listen on " + path + ": " + std::strerror(errno);
        return false;
    }
    const pid_t server = ::fork();
    if (server == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        serveEcho(listenFd, shape);
    }
    ::close(listenFd);
    if (server < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    double cpuBefore = 0;
    double cpuAfter = 0;
    const auto body = [&](int, const WaitGo& waitGo) { return echoClient(path, shape, inFlight, seconds, waitGo); };
    // Reads the server's CPU at the start and at the window's end, so only the window counts.
    const auto whileRunning = [&](Clock::time_point start) {
        cpuBefore = readProcessStats(server).cpuSeconds;
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long>(seconds * 1e6)));
        cpuAfter = readProcessStats(server).cpuSeconds;
    };
    std::vector<ChildReport> reports;
    // Clients get 30 s to get ready and `seconds` + 30 s from the start to report.
    const bool ran = runChildren(clients, body, 30, seconds + 30, whileRunning, &reports, error);
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    ::unlink(path.c_str());
    if (!ran) {
        return false;
    }
    long total = 0;
    for (const ChildReport& report : reports) {
        // The first failed client's error is returned and the results are left unset.
        if (!report.ok) {
            *error = report.error;
            return false;
        }
        total += report.completed;
    }
    // 30000 round trips over a 3 s window give 10000 per second.
    result->roundTripsPerSecond = static_cast<double>(total) / seconds;
    // 0.6 s of server CPU over 30000 round trips gives 20 µs each; 0 when nothing completed.
    result->serverCpuMicrosPerRoundTrip = total > 0 ? (cpuAfter - cpuBefore) * 1e6 / static_cast<double>(total) : 0;
    return true;
}

}  // namespace bench
