/*
 * Implements a length-prefixed framing client over a Unix stream socket, so tests can talk to the
 * service with bounded waits. connect retries until a deadline. send and sendRaw write whole
 * buffers. receive reads a 4-byte length and then that many body bytes through readExact, all
 * against one deadline. registerClient and unregisterClient chain makeRequest, send and receive,
 * and check the answer's message type. The object owns its one descriptor fd_, which close and the
 * destructor release.
 */
#include "tests/e2e/support/RawClient.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace e2e {

const char* const kServiceSocket = "/var/tmp/vexa_service.sock";

namespace {

// Milliseconds on the monotonic clock, so deadlines do not move when the wall clock is changed.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RawClient::~RawClient() { close(); }

bool RawClient::connect(const std::string& path, int timeoutMs) {
  // Drops any earlier connection first, so the object never holds two descriptors.
  close();
  long long deadline = nowMs() + timeoutMs;
  while (true) {
    // A fresh socket on each attempt, because a socket whose connect failed is closed rather than
    // reused.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most the size of sun_path minus one, so the zero-initialised addr keeps a
    // terminating NUL; a longer path is cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      fd_ = fd;
      return true;
    }
    ::close(fd);
    // The deadline is checked only after an attempt, so even a timeoutMs of 0 tries once.
    if (nowMs() >= deadline) return false;
    // 50 ms pass between attempts, for example while the service has not yet created its socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::sendRaw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer show up as an error returned here, instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes also counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string RawClient::frame(const vexa::VexaMsgReqBase& request) {
  std::string body = request.SerializeAsString();
  // The prefix is the body size as a raw 32-bit integer in host byte order; for example, a 10-byte
  // body gives 4 length bytes followed by 10 body bytes, 14 bytes in all.
  int32_t length = static_cast<int32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(&length), sizeof(length)) + body;
}

bool RawClient::send(const vexa::VexaMsgReqBase& request) { return sendRaw(frame(request)); }

bool RawClient::readExact(void* buffer, size_t size, long long deadlineMs) {
  char* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    long long left = deadlineMs - nowMs();
    // The time left is recomputed on every round, so all partial reads share the caller's one
    // deadline.
    if (left <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // A poll time-out or a poll error ends the read, and any bytes already taken stay consumed.
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd_, out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // recv returning 0 means the peer closed before all `size` bytes arrived.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool RawClient::receive(vexa::VexaMsgRspBase& response, int timeoutMs) {
  if (fd_ < 0) return false;
  // One deadline covers both the length and the body.
  long long deadline = nowMs() + timeoutMs;
  int32_t length = 0;
  if (!readExact(&length, sizeof(length), deadline)) return false;
  // A length of zero, a negative length, or one above 64 MiB (67108864 bytes) is refused before
  // any allocation.
  if (length <= 0 || length > (64 << 20)) return false;
  std::string body(static_cast<size_t>(length), '\0');
  if (!readExact(&body[0], body.size(), deadline)) return false;
  // Cleared first, so fields of an earlier message cannot survive in `response`.
  response.Clear();
  return response.ParseFromString(body);
}

bool RawClient::waitClosed(int timeoutMs) {
  if (fd_ < 0) return true;
  long long deadline = nowMs() + timeoutMs;
  char sink[4096];
  while (true) {
    long long left = deadline - nowMs();
    if (left <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd_, sink, sizeof(sink), 0);
    // The service shut the connection down in an orderly way.
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return true;  // reset by the peer
  }
}

vexa::VexaMsgReqBase RawClient::makeRequest(vexa::VexaMsgType type, uint64_t clientId, uint64_t seq) {
  vexa::VexaMsgReqBase request;
  request.mutable_base()->set_msg_type(type);
  // A clientId of 0 leaves client_id unset, as before registration.
  if (clientId != 0) request.mutable_base()->set_client_id(clientId);
  request.set_req_seq_no(seq);
  request.set_need_response(true);
  return request;
}

uint64_t RawClient::registerClient(const std::string& name, uint64_t seq, int* code) {
  vexa::VexaMsgReqBase request = makeRequest(vexa::VEXA_MESSAGE_REGISTER_REQ, 0, seq);
  request.mutable_register_()->set_client_name(name);
  // The API major version sent is fixed at 2.
  request.mutable_register_()->set_api_major_version(2);
  vexa::VexaMsgRspBase response;
  if (!send(request) || !receive(response) || response.base().msg_type() != vexa::VEXA_MESSAGE_REGISTER_RSP) {
    // Code 1 stands for no usable answer, the same value unregisterClient returns.
    if (code != nullptr) *code = 1;
    return 0;
  }
  if (code != nullptr) *code = codeOf(response);
  return response.base().client_id();
}

int RawClient::unregisterClient(uint64_t clientId, uint64_t seq) {
  vexa::VexaMsgReqBase request = makeRequest(vexa::VEXA_MESSAGE_UNREGISTER_REQ, clientId, seq);
  vexa::VexaMsgRspBase response;
  if (!send(request) || !receive(response) || response.base().msg_type() != vexa::VEXA_MESSAGE_UNREGISTER_RSP) {
    return 1;
  }
  return codeOf(response);
}

}  // namespace e2e
