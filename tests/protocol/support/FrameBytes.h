// Frames as a peer writes them: the body's length (4 bytes, host order),
// then the serialized message.
#pragma once

#include <cstdint>
#include <string>

namespace vexa_test {

// A length field alone, for frames cut short or announcing a bad length.
inline std::string lengthOnly(int32_t length) {
    return std::string(reinterpret_cast<const char*>(&length), sizeof(length));
}

// A whole frame of `message`, a request or a response.
template <class Message>
std::string frameOf(const Message& message) {
    const std::string body = message.SerializeAsString();
    return lengthOnly(static_cast<int32_t>(body.size())) + body;
}

}  // namespace vexa_test
