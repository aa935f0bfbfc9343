/*
 * Checks vexa's SHA-1 buffer and file hashing against known texts and against Boost's SHA-1 as the
 * reference. Digests are compared as 40-character upper-case hex text in which each of the five
 * 32-bit words is written least significant byte first, the form calculateBufferHash returns. Both
 * block functions, portable and SHA-extensions, are driven through vexa::sha1::compute over every
 * short length and over large unaligned buffers; the extensions path is skipped on CPUs that lack
 * them.
 */
#include "utils/BufferHash.h"

#include "tests/common/TempDir.h"
#include "utils/Sha1.h"

#include <boost/uuid/detail/sha1.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Writes the word from its low byte upward, two hex digits per byte; 0x01020304 gives "04030201".
void appendWord(std::string& out, uint32_t word) {
    for (int i = 0; i < 4; ++i) {
        unsigned byte = (word >> (8 * i)) & 0xFF;
        out += kHexDigits[byte >> 4];
        out += kHexDigits[byte & 0xF];
    }
}

// Boost 1.74 hands out five words, newer Boost 20 bytes in big-endian order.
template <typename Element, size_t N>
std::string wordsText(const Element (&digest)[N]) {
    std::string text;
    // A four-byte element means the digest already is words; otherwise each group of four bytes is
    // assembled most significant first into one word before appendWord.
    if constexpr (sizeof(Element) == 4) {
        for (Element word : digest) {
            appendWord(text, word);
        }
    } else {
        for (size_t word = 0; word < 5; ++word) {
            uint32_t value = 0;
            for (size_t i = 0; i < 4; ++i) {
                value = (value << 8) | static_cast<unsigned char>(digest[word * 4 + i]);
            }
            appendWord(text, value);
        }
    }
    return text;
}

// The identity text as Boost's SHA-1 gives it: the reference.
std::string referenceText(const unsigned char* data, size_t length) {
    boost::uuids::detail::sha1 sha;
    // Zero length skips process_bytes, so an empty vector's data pointer, which may be null, is
    // never passed in.
    if (length > 0) {
        sha.process_bytes(data, length);
    }
    boost::uuids::detail::sha1::digest_type digest;
    sha.get_digest(digest);
    return wordsText(digest);
}

std::string textThrough(vexa::sha1::BlockFunction blocks, const unsigned char* data, size_t length) {
    uint32_t digest[5];
    vexa::sha1::compute(blocks, data, length, digest);
    return wordsText(digest);
}

std::vector<unsigned char> randomBytes(size_t length, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<unsigned char> bytes(length);
    for (unsigned char& byte : bytes) {
        byte = static_cast<unsigned char>(random());
    }
    return bytes;
}

struct HashCase {
    const char* label;
    std::string bytes;
    const char* expected;
};

// Expected texts use the same word-little-endian form; a null expected marks a case only
// FileHashEqualsBufferHash uses, comparing with calculateBufferHash instead of a fixed text.
const HashCase kCases[] = {
    {"empty", "", "EEA339DA0D4B6B5EEFBF5532901860950907D8AF"},
    {"abc", "abc", "363E99A96A81064771253EBA6CC250789DD8D09C"},
    {"sentence", "The quick brown fox jumps over the lazy dog", "C6E1D42FFC282D7AE19E84ED39E776BB12EB931B"},
    {"million_a", std::string(1000000, 'a'), "3C97AA34A4DAC4D42BEB1EF63127ADDB6F013465"},
    {"embedded_nul", std::string("a\0b", 3), nullptr},
};

TEST(BufferHashTest, KnownVectorsInWordLittleEndianForm) {
    for (const HashCase& c : kCases) {
        if (c.expected == nullptr) {
            continue;
        }
        EXPECT_EQ(vexa::calculateBufferHash(c.bytes.data(), c.bytes.size()), c.expected) << c.label;
    }
}

TEST(BufferHashTest, ZeroLengthWithNullDataIsTheEmptyHash) {
    // A null pointer with length zero is accepted and hashes as empty input, giving the same text
    // as the "empty" case.
    EXPECT_EQ(vexa::calculateBufferHash(nullptr, 0), "EEA339DA0D4B6B5EEFBF5532901860950907D8AF");
}

TEST(BufferHashTest, NullDataWithLengthIsRefused) {
    // A null pointer with a nonzero length yields empty text instead of a digest.
    EXPECT_EQ(vexa::calculateBufferHash(nullptr, 5), "");
}

TEST(BufferHashTest, EmbeddedNulBytesAreHashed) {
    std::string withNul("a\0b", 3);
    // The string is built with an explicit length of 3 so the NUL and the 'b' after it are hashed;
    // the result must differ from hashing "a" alone.
    EXPECT_NE(vexa::calculateBufferHash(withNul.data(), withNul.size()), vexa::calculateBufferHash("a", 1));
}

// Every length across the padding boundaries of the first blocks, and large
// buffers of odd lengths from unaligned starts.
void expectAgreesWithReference(const std::string& label, vexa::sha1::BlockFunction blocks) {
    // Lengths 0 to 300 cross the 55/56-byte padding boundary and the 64-byte block size several
    // times; seeding with the length makes each case reproducible.
    for (size_t length = 0; length <= 300; ++length) {
        std::vector<unsigned char> bytes = randomBytes(length, static_cast<unsigned>(length));
        std::string expected = referenceText(bytes.data(), length);
        ASSERT_EQ(textThrough(blocks, bytes.data(), length), expected) << label << " length " << length;
    }
    // Each length leaves a tail after its last whole 64-byte block: (3<<20)+1 leaves 1, (5<<20)+63
    // leaves 63, (4<<20)+55 leaves 55; offsets 0, 1 and 2 start the data at unaligned addresses.
    const size_t kLarge[] = {(3u << 20) + 1, (5u << 20) + 63, (4u << 20) + 55};
    for (size_t offset = 0; offset < 3; ++offset) {
        size_t length = kLarge[offset];
        // Allocating offset extra bytes lets the data start at data()+offset and still hold length
        // bytes.
        std::vector<unsigned char> bytes = randomBytes(length + offset, 7 + static_cast<unsigned>(offset));
        const unsigned char* start = bytes.data() + offset;
        EXPECT_EQ(textThrough(blocks, start, length), referenceText(start, length))
            << label << " length " << length << " offset " << offset;
    }
}

TEST(BufferHashTest, PortablePathAgreesWithReference) {
    expectAgreesWithReference("portable", vexa::sha1::processBlocksPortable);
}

TEST(BufferHashTest, ShaExtensionsPathAgreesWithReference) {
    if (!vexa::sha1::hasShaExtensions()) {
        GTEST_SKIP() << "this CPU has no SHA extensions";
    }
    expectAgreesWithReference("sha extensions", vexa::sha1::processBlocksShaExtensions);
}

TEST(BufferHashTest, BufferHashAgreesWithReference) {
    // Each length is read from one byte past the buffer's start, an unaligned address, and
    // compared with the reference.
    for (size_t length : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{64}, size_t{119}, size_t{1} << 20}) {
        std::vector<unsigned char> bytes = randomBytes(length + 1, static_cast<unsigned>(length));
        const char* start = reinterpret_cast<const char*>(bytes.data()) + 1;
        EXPECT_EQ(vexa::calculateBufferHash(start, length),
                  referenceText(reinterpret_cast<const unsigned char*>(start), length))
            << "length " << length;
    }
}

TEST(BufferHashTest, FileHashEqualsBufferHash) {
    vexa_test::TempDir dir;
    for (const HashCase& c : kCases) {
        // Each case is written to a file named by its label, so the file hash must match the
        // buffer hash byte for byte, including the embedded NUL and the million-byte case.
        std::string path = dir.write(c.label, c.bytes);
        EXPECT_EQ(vexa::calculateFileHash(path.c_str()), vexa::calculateBufferHash(c.bytes.data(), c.bytes.size()))
            << c.label;
    }
}

TEST(BufferHashTest, MissingFileGivesEmptyText) {
    vexa_test::TempDir dir;
    // A path that cannot be read gives empty text, the same value as a refused buffer.
    EXPECT_EQ(vexa::calculateFileHash(dir.file("missing").c_str()), "");
}

}  // namespace
