// vexa_make_graph: writes a graph file for the device-access stand-in.
//
//   vexa_make_graph -o FILE [--input N] [--output N] [--time-taken N]
//                   [--debug N] [--thermal N] [--memory-mib N]
//                   [--latency-us N] [--payload N] [--seed N]
//   vexa_make_graph -h | --help
//
// Sizes are in bytes; defaults and limits are those of rudo/rudo_graph_file.h.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rudo/rudo_graph_file.h"

namespace {

// On standard output when asked for, else on standard error.
void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: vexa_make_graph -o FILE [--input N] [--output N] [--time-taken N]\n"
                 "                       [--debug N] [--thermal N] [--memory-mib N]\n"
                 "                       [--latency-us N] [--payload N] [--seed N]\n"
                 "       vexa_make_graph -h | --help\n");
}

// Accepts a decimal, 0x-hex or leading-0 octal value that fits in 32 bits, for example "4096",
// "0x100" (256) or "4294967295". A null text (the flag was the last argument), an empty text or a
// leading '-' is rejected, because strtoull would wrap "-1" to a huge value.
bool parseU32(const char* text, uint32_t* value) {
    if (text == nullptr || *text == '\0' || *text == '-')
        return false;
    char* end = nullptr;
    // strtoull reports overflow only through errno, so errno is cleared first; otherwise an errno
    // left by an earlier call would reject a good value.
    errno = 0;
    unsigned long long parsed = std::strtoull(text, &end, 0);
    // *end must be the terminator, so trailing text such as "12k" is refused; values above
    // 0xffffffff, such as 4294967296, are refused as well.
    if (errno != 0 || *end != '\0' || parsed > 0xffffffffull)
        return false;
    *value = static_cast<uint32_t>(parsed);
    return true;
}

// Maps a size flag to the matching field of info through a member pointer, or returns nullptr for
// any flag not in the table, including "-o".
uint32_t* fieldFor(rudo::GraphFileInfo& info, const std::string& flag) {
    struct Flag {
        const char* name;
        uint32_t rudo::GraphFileInfo::*field;
    };
    static const Flag flags[] = {
        {"--input", &rudo::GraphFileInfo::inputSize},          {"--output", &rudo::GraphFileInfo::outputSize},
        {"--time-taken", &rudo::GraphFileInfo::timeTakenSize}, {"--debug", &rudo::GraphFileInfo::debugSize},
        {"--thermal", &rudo::GraphFileInfo::thermalSize},      {"--memory-mib", &rudo::GraphFileInfo::memoryMiB},
        {"--latency-us", &rudo::GraphFileInfo::latencyUs},     {"--payload", &rudo::GraphFileInfo::payloadSize},
        {"--seed", &rudo::GraphFileInfo::payloadSeed},
    };
    // A linear scan by exact name: "--input=5" or a prefix such as "--in" matches nothing.
    for (const Flag& f : flags) {
        if (flag == f.name)
            return &(info.*f.field);
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    rudo::GraphFileInfo info;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        }
        // The value is the next argument, or null when this flag comes last.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // A repeated -o overwrites the path, so the last one wins. A final -o with no value falls
        // through to fieldFor and is reported as a bad argument.
        if (arg == "-o" && value != nullptr) {
            path = value;
            ++i;
            continue;
        }
        uint32_t* field = fieldFor(info, arg);
        // A repeated size flag writes the same field again, so its last value is kept.
        if (field == nullptr || !parseU32(value, field)) {
            std::fprintf(stderr, "vexa_make_graph: bad argument '%s'\n", arg.c_str());
            usage(stderr);
            return 2;
        }
        // Skips the value that was just consumed.
        ++i;
    }
    // The output path is required, and a run without -o exits with status 2. The exit codes are 0
    // for help or success, 2 for bad usage and 1 when writing fails.
    if (path.empty()) {
        usage(stderr);
        return 2;
    }
    std::string error;
    if (!rudo::writeGraphFile(path, info, &error)) {
        std::fprintf(stderr, "vexa_make_graph: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
