#include "utils/BufferHash.h"

#include "tests/common/TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct HashCase {
    const char* label;
    std::string bytes;
    const char* expected;
};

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
    EXPECT_EQ(vexa::calculateBufferHash(nullptr, 0), "EEA339DA0D4B6B5EEFBF5532901860950907D8AF");
}

TEST(BufferHashTest, NullDataWithLengthIsRefused) {
    EXPECT_EQ(vexa::calculateBufferHash(nullptr, 5), "");
}

TEST(BufferHashTest, EmbeddedNulBytesAreHashed) {
    std::string withNul("a\0b", 3);
    EXPECT_NE(vexa::calculateBufferHash(withNul.data(), withNul.size()), vexa::calculateBufferHash("a", 1));
}

TEST(BufferHashTest, FileHashEqualsBufferHash) {
    vexa_test::TempDir dir;
    for (const HashCase& c : kCases) {
        std::string path = dir.write(c.label, c.bytes);
        EXPECT_EQ(vexa::calculateFileHash(path.c_str()), vexa::calculateBufferHash(c.bytes.data(), c.bytes.size()))
            << c.label;
    }
}

TEST(BufferHashTest, MissingFileGivesEmptyText) {
    vexa_test::TempDir dir;
    EXPECT_EQ(vexa::calculateFileHash(dir.file("missing").c_str()), "");
}

}  // namespace
