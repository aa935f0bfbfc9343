// Backtrace of the calling thread for crash reports.
#pragma once

// Writes at most `maxFrames` frames of the calling thread, one symbolised
// line each, to standard error. Allocates nothing, so it may run in a
// terminate handler.
void writeStackTrace(int maxFrames);
