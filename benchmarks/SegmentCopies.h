// The floor of the staged rows on the memory a staged inference really
// meets: a client's shared-memory segments, mapped and written by another
// process.
#pragma once

#include <cstdint>

namespace bench {

// Median time of a pread of `bytes` from one POSIX shared-memory segment and
// a pwrite of them to another, through one kept buffer in this process,
// while a forked child maps both segments and, before each round, writes
// the input's head and fills the output as the staged client does. 0 when
// the segments or the child cannot be made.
double segmentCopiesMicros(uint32_t bytes, int iterations);

}  // namespace bench
