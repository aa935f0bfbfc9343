#ifndef VEXA_PROTOCOL_VEXA_PROTOCOL_H
#define VEXA_PROTOCOL_VEXA_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/vexa_message.pb.h"

namespace IPC {
class ConnectionBase;
}

// Framing of requests and responses on a request-socket connection.
//
// A frame is a 4-byte signed length N in host byte order followed by N bytes of
// a serialized envelope (VexaMsgReqBase from client to service, VexaMsgRspBase
// back). After a create-graph request frame come the raw graph bytes; after an
// infer-task request frame one passed descriptor per ION or shared-memory
// buffer (vexaPassesDescriptor), in the order input, output, aux.
//
// Every call names its connection by its IPC connection id, not by the system
// descriptor (vexaSendOwnReqMessage takes the caller's connection itself).
// All of them return 0 on success and -1 on failure (vexaSendOwnReqMessage
// also kVexaSendDescriptorClosed), after one "Error: " log line; they never throw std::exception (other exception kinds
// pass through). They keep no state: the caller guarantees that at most one
// thread writes to a connection and one thread reads from it at a time.
//
// After a failed receive the stream is out of step; the caller must close the
// connection. A failed send has written nothing when it was refused by
// validation (bad size, bad descriptor, missing graph bytes); a send that fails
// on the socket itself may have left part of a frame, so the connection should
// be closed too.

namespace vexa {

// The length that opens every frame: a native-endian int32_t.
constexpr size_t kVexaFrameLengthBytes = sizeof(int32_t);

// Largest serialized envelope accepted or sent. A length announcing 0, a
// negative value or more than this is refused before anything is allocated.
constexpr int32_t kVexaMaxFrameBytes = 64 * 1024 * 1024;

// Largest request envelope a receiver accepts: far above any legitimate
// request (graph bytes travel after the frame, not in it), so a peer cannot
// make the service buffer much for one frame.
constexpr int32_t kVexaMaxRequestFrameBytes = 1024 * 1024;

// Largest graph sent or accepted after a create-graph request: the counts
// that move it are signed 32-bit.
constexpr uint64_t kVexaMaxGraphBytes = 0x7fffffffull;

// Whether a buffer of an infer request has its descriptor passed after the
// frame: ION buffers and shared-memory segments alike, so the service never
// needs to open a client's memory by name.
bool vexaPassesDescriptor(const VexaBufferMsg& buffer);

// Client side. Writes the frame and what follows it: the graph bytes of a
// create-graph request (graph_data_size bytes read from graph_data_addr in this
// process), or the descriptor of every ION and shared-memory buffer of an
// infer request. Every size and descriptor is checked before the first byte is
// written: a create-graph request without graph bytes (no member, size 0, size
// above kVexaMaxGraphBytes or a null address) or a buffer with a descriptor
// that is negative or not open is refused with -1 and nothing on the stream.
// The caller keeps ownership of the graph bytes and descriptors.
int vexaSendReqMessage(int id, const VexaMsgReqBase& request);

// What vexaSendOwnReqMessage returns when a buffer descriptor of the request
// is not open: nothing was written, and the connection stays usable.
constexpr int kVexaSendDescriptorClosed = -2;

// Client side, the same on a connection the caller owns and keeps alive for
// the call (no lookup by id). Whether the buffer descriptors are open is asked
// by the system call that writes the frame, before its first byte: one that
// is not (an application closed it behind its owner) gives
// kVexaSendDescriptorClosed, after an "Error: " line naming the buffer and
// the descriptor, with nothing written. Other failures give -1 (see above).
int vexaSendOwnReqMessage(IPC::ConnectionBase& connection, const VexaMsgReqBase& request);

// Client side. Blocks until one response or task-done frame has arrived and
// parses it into `response` (cleared first). -1 for a bad length, a short
// stream, a closed peer or bytes that do not parse; errno is then the
// system error of the failed read, or 0 when there was none (a closed
// peer, a bad frame) and the caller cleared it before the call.
int vexaReceiveRspMessage(int id, VexaMsgRspBase& response);

// Service side. Blocks until one request frame and what follows it have
// arrived and parses it into `request` (cleared first). The frame may hold at
// most kVexaMaxRequestFrameBytes; the graph buffer grows as its bytes arrive.
// A reader that must never block uses RequestReader instead.
//
// On success, for a create-graph request graph_data_addr is never the peer's
// value: it is cleared, and when graph bytes followed it holds the address of a
// malloc'ed buffer of graph_data_size bytes, which the caller owns and releases
// with free(). For an infer request, the fd field of every buffer that passes
// a descriptor holds one received on this connection, owned by the caller.
//
// On failure -1; `request` is cleared, a graph buffer already allocated is
// freed and descriptors already received are closed, so the caller owns
// nothing.
int vexaReceiveReqMessage(int id, VexaMsgReqBase& request);

// Service side. Writes one response or task-done frame; nothing follows it.
int vexaSendRspMessage(int id, const VexaMsgRspBase& response);

// The exact bytes vexaSendRspMessage writes for `response`: the length prefix
// and the serialized envelope. 0 with *frame replaced, or -1 (after an
// "Error: " log line) when the envelope serializes to no bytes or to more than
// kVexaMaxFrameBytes; *frame is then unspecified. For callers that write the
// frame themselves (e.g. without waiting, with ConnectionBase::writeSome).
// Thread-safe.
int vexaBuildRspFrame(const VexaMsgRspBase& response, std::string* frame);

// The calling thread's frame buffer, reused from one message to the next so
// that building a frame allocates nothing; for a thread that builds and
// writes one frame at a time. Once the frame is written (or dropped) call
// vexaTrimFrameBuffer(), which gives back a buffer that grew past 64 KiB for
// one large message. Used by the send calls above as well: do not hold it
// across them.
std::string& vexaFrameBuffer();
void vexaTrimFrameBuffer();

// Name of a message type for log lines: the enumerator name for 0 to 18, the
// empty text for anything else (group and ungroup types included). Never null;
// constant text. Thread-safe.
const char* VexaMsgTypeStr(VexaMsgType type);

}  // namespace vexa

#endif  // VEXA_PROTOCOL_VEXA_PROTOCOL_H
