// Raw Unix-socket baselines for the inference benchmark: byte frames of the
// sizes one inference puts on the wire, with none of the service's work.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// What one inference exchanges with the service, as bytes on the socket.
struct FrameShape {
    size_t requestBytes = 0;            // the request frame, length prefix included
    int descriptors = 0;                // SCM_RIGHTS messages after the request (4 data bytes each)
    std::vector<size_t> responseBytes;  // the frames that come back, in order

    // Bytes the server reads for one request, descriptor messages included.
    size_t requestUnit() const { return requestBytes + 4 * static_cast<size_t>(descriptors); }
    size_t responseUnit() const;
};

// Reads exactly `size` bytes, retrying after EINTR; descriptors that come
// along are closed at once. False on error or EOF.
bool recvAllClosingDescriptors(int fd, char* data, size_t size);

// Sends the request frame of a shape (length prefix, then filler bytes) and
// then one memory-file descriptor per descriptor message, as the library
// sends an inference request. Not thread-safe.
class RequestSender {
public:
    explicit RequestSender(const FrameShape& shape);
    ~RequestSender();
    RequestSender(const RequestSender&) = delete;
    RequestSender& operator=(const RequestSender&) = delete;

    // False when a send failed (peer gone) or a memory file could not be made.
    bool send(int socketFd) const;

private:
    std::string frame_;
    std::vector<int> buffers_;
};

// What the serving side of a baseline cost per round trip, and the calling
// side's CPU.
struct PeerCost {
    double cpuMicros = 0;
    double contextSwitches = 0;
    double clientCpuMicros = 0;  // the calling thread's user + system CPU
};

// Round trips between this process and a forked peer over a socket pair:
// the request (and a fresh memory-file descriptor per descriptor message)
// goes out, the peer reads it whole and sends each response frame with its
// own send. After `warmup` untimed round trips, `iterations` samples in
// microseconds go to *samples; *peer (when not null) gets the peer's cost
// over the timed round trips. False with the reason in *error.
bool measureRawPingPong(const FrameShape& shape, int warmup, int iterations, std::vector<double>* samples,
                        PeerCost* peer, std::string* error);

struct RawThroughput {
    double roundTripsPerSecond = 0;
    double serverCpuMicrosPerRoundTrip = 0;
};

// A one-thread epoll echo server in a forked process listening on `path`,
// and `clients` forked client processes that each keep `inFlight` requests
// outstanding for `seconds`. Counts round trips completed in the window.
// False with the reason in *error.
bool measureRawThroughput(const std::string& path, const FrameShape& shape, int clients, int inFlight, double seconds,
                          RawThroughput* result, std::string* error);

}  // namespace bench
