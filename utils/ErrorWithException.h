// Failure primitive of the socket layer.
#pragma once

#include <string>

// Writes to standard error "error at <file>:<line>\n\t<message>\n" (<file>
// without its directories) and, when
// `error` is not 0, "\t(<error>) <system text for error>\n" (each line
// flushed). Then, with `crash`, ends the process with std::abort(); otherwise
// throws std::runtime_error carrying `message`.
//
// errno is as the caller left it when the exception leaves.
//
// In a program that called enableErrorTerminateHandler(), the first call
// installs a terminate handler that writes a backtrace of at most 20 frames
// of the calling thread to standard error and then calls the handler it
// replaced (abort when there was none); replacing a handler the program
// installed (not the runtime's own) writes a "WARNING: ..." line. Concurrent
// first calls install it once. Thread-safe.
[[noreturn]] void errorWithException(const std::string& message, const char* file, int line, int error, bool crash);

// Lets errorWithException install its terminate handler. Only a program that
// owns its process calls it: the client library must not replace the
// handler of the application it is loaded into.
void enableErrorTerminateHandler();
