// SHA-1 for the content hash, with a block function for any CPU and one for
// CPUs with the x86 SHA extensions. Internal to the service: callers want
// calculateBufferHash; the block functions are here so tests can run each.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa {
namespace sha1 {

// Folds `blocks` whole 64-byte blocks at `data` (any alignment) into the five
// chaining words of `state`.
using BlockFunction = void (*)(uint32_t state[5], const unsigned char* data, size_t blocks);

// Word-wise SHA-1 for any CPU.
void processBlocksPortable(uint32_t state[5], const unsigned char* data, size_t blocks);

// SHA-1 on the x86 SHA extensions. Call it only where hasShaExtensions() is
// true: elsewhere the instructions fault.
void processBlocksShaExtensions(uint32_t state[5], const unsigned char* data, size_t blocks);

// Whether this CPU runs processBlocksShaExtensions (always false off x86).
bool hasShaExtensions();

// The fastest block function this CPU runs, chosen on the first call.
BlockFunction fastestBlockFunction();

// SHA-1 of `length` bytes at `data` (null allowed when `length` is 0) through
// `blocks`: `digest` receives the five digest words H0..H4. Reentrant.
void compute(BlockFunction blocks, const void* data, size_t length, uint32_t digest[5]);

}  // namespace sha1
}  // namespace vexa
