// Content hash that identifies a graph by its bytes.
#pragma once

#include <string>

namespace vexa {

// SHA-1 of `length` bytes at `data` as 40 uppercase hexadecimal digits, each
// of the five digest words written least significant byte first (so "abc"
// gives 363E99A96A81064771253EBA6CC250789DD8D09C). `length` 0 hashes no bytes
// (data may then be null). Null data with a length: "" and an "Error: " line.
// Pure and reentrant.
std::string calculateBufferHash(const char* data, unsigned long length);

// The same hash of the whole file at `path` (read with FileHelper::readFile,
// whose error lines apply); "" when the file cannot be read.
std::string calculateFileHash(const char* path);

}  // namespace vexa

using vexa::calculateBufferHash;
using vexa::calculateFileHash;
