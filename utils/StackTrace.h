// Backtrace of the calling thread for crash reports.
#pragma once

// Loads what the unwinder needs (its first use allocates), so that a later
// writeStackTrace works even when memory has run out. Call once, early.
void prepareStackTrace();

// Writes at most `maxFrames` frames of the calling thread, one symbolised
// line each, to standard error. Allocates nothing once prepareStackTrace()
// has run, so it may run in a terminate handler.
void writeStackTrace(int maxFrames);
