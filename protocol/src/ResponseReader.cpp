#include "protocol/src/ResponseReader.h"

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/src/vexa_protocol.h"
#include "utils/ConnectionBase.h"
#include "utils/ConnectionUDS.h"
#include "utils/Log.h"

namespace vexa {

namespace {

// Enough for every message of an inference, so one receive takes them all.
constexpr size_t kReceiveBytes = 4096;

}  // namespace

bool ResponseReader::receive(IPC::ConnectionBase& connection) {
    // What was taken goes: a stream that always ends in half a frame
    // must not grow the buffer.
    const size_t used = end_ - start_;
    if (start_ > 0) {
        std::memmove(&buffer_[0], buffer_.data() + start_, used);
        start_ = 0;
        end_ = used;
    }
    size_t want = kReceiveBytes;
    if (used >= kVexaFrameLengthBytes) {
        // A large frame is taken whole in one receive when it is all there.
        int32_t length = 0;
        std::memcpy(&length, buffer_.data(), kVexaFrameLengthBytes);
        if (length > 0 && static_cast<size_t>(length) + kVexaFrameLengthBytes > used) {
            want = std::max(want, static_cast<size_t>(length) + kVexaFrameLengthBytes - used);
        }
    }
    // Grown only, never cut back: resizing zero-fills, which cost more than
    // everything else a receive does.
    if (buffer_.size() < used + want) {
        buffer_.resize(used + want);
    }
    int count = 0;
    std::vector<int> descriptors;
    const IPC::ReceiveStatus status =
        connection.receiveSome(&buffer_[used], static_cast<int>(want), &count, &descriptors);
    for (int fd : descriptors) {
        IPC::ConnectionUDS::closeDescriptor(fd);  // responses carry none
    }
    if (status == IPC::ReceiveStatus::Data) {
        end_ = used + static_cast<size_t>(count);
    }
    switch (status) {
        case IPC::ReceiveStatus::Data:
        case IPC::ReceiveStatus::Empty:
            return true;
        case IPC::ReceiveStatus::PeerClosed:
            errno = 0;
            return false;
        default:
            if (errno == 0) {
                errno = EIO;
            }
            return false;
    }
}

ResponseReader::Result ResponseReader::next(VexaMsgRspBase* message) {
    const size_t have = end_ - start_;
    if (have < kVexaFrameLengthBytes) {
        return kNeedMore;
    }
    int32_t length = 0;
    std::memcpy(&length, buffer_.data() + start_, kVexaFrameLengthBytes);
    if (length <= 0 || length > kVexaMaxFrameBytes) {
        LOGE("Error: frame length %d out of range (1 to %d)", length, kVexaMaxFrameBytes);
        return kBad;
    }
    if (have - kVexaFrameLengthBytes < static_cast<size_t>(length)) {
        return kNeedMore;
    }
    const char* body = buffer_.data() + start_ + kVexaFrameLengthBytes;
    start_ += kVexaFrameLengthBytes + static_cast<size_t>(length);
    if (!message->ParseFromArray(body, length)) {
        LOGE("Error: frame of %d bytes does not parse as %s", length, message->GetTypeName());
        return kBad;
    }
    return kMessage;
}

}  // namespace vexa
