/*
 * Turns a SHA-1 digest of a buffer, or of a whole file, into 40 uppercase hexadecimal digits.
 * calculateFileHash reads the file into memory, hashes it with calculateBufferHash and frees the
 * buffer.
 */
#include "utils/BufferHash.h"

#include "utils/FileHelper.h"
#include "utils/Log.h"
#include "utils/Sha1.h"

#include <cstdint>
#include <cstdlib>

namespace vexa {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Writes the high nibble first, so 0xA7 becomes "A7".
void appendByte(std::string& out, unsigned byte) {
    out += kHexDigits[(byte >> 4) & 0xF];
    out += kHexDigits[byte & 0xF];
}

}  // namespace

std::string calculateBufferHash(const char* data, unsigned long length) {
    if (data == nullptr && length > 0) {
        LOGE("Error: cannot hash %lu bytes at a null address", length);
        return std::string();
    }
    uint32_t digest[5];
    sha1::compute(sha1::fastestBlockFunction(), data, length, digest);
    std::string text;
    // Five 32-bit words of four bytes each, two digits per byte.
    text.reserve(40);
    for (uint32_t word : digest) {
        for (int i = 0; i < 4; ++i) {
            appendByte(text, (word >> (8 * i)) & 0xFF);
        }
    }
    return text;
}

std::string calculateFileHash(const char* path) {
    unsigned long size = 0;
    char* data = FileHelper::readFile(path, &size);
    if (data == nullptr) {
        return std::string();
    }
    std::string hash = calculateBufferHash(data, size);
    std::free(data);
    return hash;
}

}  // namespace vexa
