// Failure primitive of the socket layer.
#pragma once

#include <string>

// Writes to standard error "error at <file>:<line>\n\t<message>\n" and, when
// `error` is not 0, "\t(<error>) <system text for error>\n" (each line
// flushed). Then, with `crash`, ends the process with std::abort(); otherwise
// throws std::runtime_error carrying `message`.
//
// The first call in the process installs a terminate handler that writes a
// backtrace of at most 20 frames of the calling thread to standard error and
// then calls the handler it replaced (abort when there was none); replacing
// one writes a "WARNNING: ..." line. Concurrent first calls install it once.
// Thread-safe.
[[noreturn]] void errorWithException(const std::string& message, const char* file, int line, int error, bool crash);
