// Graph-file encoding and parsing; see include/rudo/rudo_graph_file.h.
#include "rudo/rudo_graph_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace rudo {
namespace {

// The file layout is these four magic bytes, then nine little-endian 32-bit fields (version, the
// sizes, memoryMiB, latencyUs, payloadSize), then payloadSize payload bytes.
const char kMagic[4] = {'R', 'D', 'G', 'F'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kMaxSize = 0x7fffffffu;
constexpr uint32_t kMaxThermalSize = 100;
constexpr uint32_t kMaxMemoryMiB = 4095;

// Appends in little-endian order: 0x01020304 is appended as 04 03 02 01.
void putU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t getU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// Every size must be at most 0x7fffffff, and input and output must be non-empty. timeTakenSize
// must be a multiple of 4, thermalSize at most 100 and memoryMiB at most 4095.
bool isValidGraphFileInfo(const GraphFileInfo& info) {
    for (uint32_t size : {info.inputSize, info.outputSize, info.timeTakenSize, info.debugSize, info.payloadSize}) {
        if (size > kMaxSize)
            return false;
    }
    // The payload limit keeps header + payload representable as a 32-bit size.
    return info.inputSize > 0 && info.outputSize > 0 && info.timeTakenSize % 4 == 0 &&
           info.thermalSize <= kMaxThermalSize && info.memoryMiB <= kMaxMemoryMiB && info.latencyUs <= kMaxSize &&
           info.payloadSize <= kMaxSize - kGraphFileHeaderSize;
}

std::vector<uint8_t> encodeGraphFile(const GraphFileInfo& info) {
    std::vector<uint8_t> out;
    if (!isValidGraphFileInfo(info))
        return out;
    out.reserve(kGraphFileHeaderSize + info.payloadSize);
    out.insert(out.end(), kMagic, kMagic + 4);
    for (uint32_t value : {kVersion, info.inputSize, info.outputSize, info.timeTakenSize, info.debugSize,
                           info.thermalSize, info.memoryMiB, info.latencyUs, info.payloadSize})
        putU32(out, value);
    // The payload is a deterministic pseudo-random byte stream: the same seed always gives the
    // same bytes. Each byte is bits 16 to 23 of the running state.
    uint32_t state = info.payloadSeed * 2654435761u + 1;
    for (uint32_t i = 0; i < info.payloadSize; ++i) {
        state = state * 1103515245u + 12345u;
        out.push_back(static_cast<uint8_t>(state >> 16));
    }
    return out;
}

// Accepts only an exact encoding: the right magic and version, valid fields, and a total size
// equal to header plus payload, so trailing or missing bytes fail. *info is written only on
// success.
bool parseGraphFile(const void* data, size_t size, GraphFileInfo* info) {
    if (data == nullptr || info == nullptr || size < kGraphFileHeaderSize)
        return false;
    const auto* p = static_cast<const uint8_t*>(data);
    if (std::memcmp(p, kMagic, 4) != 0 || getU32(p + 4) != kVersion)
        return false;
    GraphFileInfo parsed;
    parsed.inputSize = getU32(p + 8);
    parsed.outputSize = getU32(p + 12);
    parsed.timeTakenSize = getU32(p + 16);
    parsed.debugSize = getU32(p + 20);
    parsed.thermalSize = getU32(p + 24);
    parsed.memoryMiB = getU32(p + 28);
    parsed.latencyUs = getU32(p + 32);
    parsed.payloadSize = getU32(p + 36);
    // The seed cannot be recovered from the payload bytes, so parsed info always carries 0.
    parsed.payloadSeed = 0;
    if (!isValidGraphFileInfo(parsed) || size != kGraphFileHeaderSize + parsed.payloadSize)
        return false;
    *info = parsed;
    return true;
}

bool writeGraphFile(const std::string& path, const GraphFileInfo& info, std::string* error) {
    std::vector<uint8_t> bytes = encodeGraphFile(info);
    // An empty result can only mean invalid info, since a valid one always encodes at least the
    // header.
    if (bytes.empty()) {
        if (error)
            *error = "invalid graph sizes";
        return false;
    }
    // trunc replaces any existing file, and the close flushes it so that a write error shows in
    // the stream state checked below.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        if (error)
            *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace rudo
