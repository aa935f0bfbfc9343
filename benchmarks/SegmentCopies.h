// The floor of the staged rows on the memory a staged inference really
// meets: a client's shared-memory segments, mapped and written by another
// process.
#pragma once

#include <cstdint>

namespace bench {

enum class SegmentRoute {
    Direct,
    // Each round also copies the bytes into a buffer of their size and out of
    // it into a third before the pwrite, as a device across a bus takes an
    // input before its write returns and gives the result on read: the four
    // copies per byte of a staged inference, in one thread.
    ThroughDevice,
    // The same copies, the last two (out of the device's buffer and the
    // pwrite) on a second thread, with one hand-off there and one back: the
    // input and result threads of a device.
    ThroughDeviceTwoThreads,
};
// Median time of a pread of `bytes` from one POSIX shared-memory segment and
// a pwrite of them to another, through one kept buffer in this process,
// while a forked child maps both segments and, before each round, writes
// the input's head and fills the output as the staged client does. 0 when
// the segments or the child cannot be made.
// `route` adds what a device does with the bytes.
double segmentCopiesMicros(uint32_t bytes, int iterations, SegmentRoute route = SegmentRoute::Direct);

}  // namespace bench
