// Reader of response frames (see vexa_protocol.h for the layout) for a
// client's receiving thread: one receive takes whatever the socket holds, so
// messages that arrived together cost one system call, and half a frame waits
// for the rest without blocking the thread.
#pragma once

#include <cstddef>
#include <string>

#include "protocol/vexa_message.pb.h"

namespace IPC {
class ConnectionBase;
}

namespace vexa {

class ResponseReader {
public:
    enum Result {
        kMessage,   // *message holds the next whole message
        kNeedMore,  // no whole frame left: receive again once readable
        kBad,       // a length out of range or bytes that do not parse (logged)
    };

    // One receive that never waits, appending what came (descriptors that
    // came along are closed). False when the peer closed (errno 0) or the
    // socket failed (errno says why); nothing waiting is not a failure.
    bool receive(IPC::ConnectionBase& connection);
    // Takes the next whole frame of what was received. After kBad the stream
    // is unusable.
    Result next(VexaMsgRspBase* message);

private:
    // Received bytes are [start_, end_); those before start_ are taken and
    // the room after end_ is kept for the next receive.
    std::string buffer_;
    size_t start_ = 0;
    size_t end_ = 0;
};

}  // namespace vexa
