// What the accelerator device asks the platform about a client's buffer.
#pragma once

#include <cstdint>

namespace vexa {

// The length of the memory behind a shared buffer descriptor (an ION or
// memfd descriptor), read without mapping it: true with `bytes` set, false
// when the descriptor cannot tell. Thread-safe.
bool sharedDescriptorLength(int fd, uint64_t& bytes);

}  // namespace vexa
