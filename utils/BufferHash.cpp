#include "utils/BufferHash.h"

#include "utils/FileHelper.h"
#include "utils/Log.h"

#include <boost/uuid/detail/sha1.hpp>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

namespace vexa {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

void appendByte(std::string& out, unsigned byte) {
    out += kHexDigits[(byte >> 4) & 0xF];
    out += kHexDigits[byte & 0xF];
}

// Older Boost hands out the digest as five 32-bit words, newer Boost as 20
// bytes in the standard (big-endian) order; both give the same text.
template <typename Element, size_t N>
void appendDigest(std::string& out, const Element (&digest)[N]) {
    if constexpr (sizeof(Element) == 4) {
        static_assert(N == 5, "SHA-1 has five words");
        for (Element word : digest) {
            for (int i = 0; i < 4; ++i) {
                appendByte(out, (word >> (8 * i)) & 0xFF);
            }
        }
    } else {
        static_assert(sizeof(Element) == 1 && N == 20, "SHA-1 has 20 bytes");
        for (size_t word = 0; word < 5; ++word) {
            for (int i = 3; i >= 0; --i) {
                appendByte(out, digest[word * 4 + static_cast<size_t>(i)]);
            }
        }
    }
}

}  // namespace

std::string calculateBufferHash(const char* data, unsigned long length) {
    if (data == nullptr && length > 0) {
        LOGE("Error: cannot hash %lu bytes at a null address", length);
        return std::string();
    }
    boost::uuids::detail::sha1 sha;
    if (length > 0) {
        sha.process_bytes(data, length);
    }
    boost::uuids::detail::sha1::digest_type digest;
    sha.get_digest(digest);
    std::string text;
    text.reserve(40);
    appendDigest(text, digest);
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
