// A bare client of the request socket: writes frames byte by byte as given
// and reads response frames, with time-outs, so tests can send anything.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/vexa_message.pb.h"

namespace e2e {

extern const char* const kServiceSocket;  // "/var/tmp/vexa_service.sock"

class RawClient {
 public:
  RawClient() = default;
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Connects, retrying until `timeoutMs` passed. False when it never worked.
  bool connect(const std::string& path = kServiceSocket, int timeoutMs = 10000);
  void close();
  bool isOpen() const { return fd_ >= 0; }

  // Writes the bytes as they are. False on a write error.
  bool sendRaw(const std::string& bytes);
  // Writes one frame: the 4-byte length and the serialized request.
  bool send(const vexa::VexaMsgReqBase& request);
  // Reads one response frame. False on time-out, end of stream or bad bytes.
  bool receive(vexa::VexaMsgRspBase& response, int timeoutMs = 10000);
  // True when the service closed the connection within `timeoutMs` (any
  // frames still arriving are read and dropped).
  bool waitClosed(int timeoutMs = 10000);

  // A request envelope with base type and client id, need_response set.
  static vexa::VexaMsgReqBase makeRequest(vexa::VexaMsgType type, uint64_t clientId, uint64_t seq);
  // The frame bytes of `request`.
  static std::string frame(const vexa::VexaMsgReqBase& request);

  // Register and wait for the answer: the new client id, 0 on any failure
  // (code in *code when given).
  uint64_t registerClient(const std::string& name, uint64_t seq = 0, int* code = nullptr);
  // Unregister and wait for the answer: its code, or 1 when none came.
  int unregisterClient(uint64_t clientId, uint64_t seq);

  static int codeOf(const vexa::VexaMsgRspBase& response) {
    return static_cast<int32_t>(response.ret_code());
  }

 private:
  // Reads exactly `size` bytes before the deadline; false otherwise.
  bool readExact(void* buffer, size_t size, long long deadlineMs);

  int fd_ = -1;
};

}  // namespace e2e
