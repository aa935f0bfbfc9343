#include "utils/ErrorWithException.h"

#include "utils/StackTrace.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace {

constexpr int kBacktraceFrames = 20;

std::atomic<bool> g_handlerWanted{false};
std::once_flag g_installOnce;
std::terminate_handler g_previousHandler = nullptr;
// The runtime's own handler, in place before main: replacing it loses
// nothing worth a warning, as the backtrace handler still calls it.
const std::terminate_handler g_runtimeHandler = std::get_terminate();

void terminateWithBacktrace() {
    writeStackTrace(kBacktraceFrames);
    if (g_previousHandler != nullptr) {
        g_previousHandler();
    }
    std::abort();
}

void installTerminateHandler() {
    prepareStackTrace();
    g_previousHandler = std::set_terminate(terminateWithBacktrace);
    if (g_previousHandler != nullptr && g_previousHandler != g_runtimeHandler) {
        std::cerr << "WARNING: errorWithException() replacing existing terminate_handler" << std::endl;
    }
}

// Only the file name: the report must not show where the program was built.
const char* fileName(const char* path) {
    if (path == nullptr) {
        return "";
    }
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

}  // namespace

void enableErrorTerminateHandler() {
    g_handlerWanted.store(true);
}

void errorWithException(const std::string& message, const char* file, int line, int error, bool crash) {
    // Writing the report may change errno; the caller's handler reads it.
    const int savedErrno = errno;
    if (g_handlerWanted.load()) {
        std::call_once(g_installOnce, installTerminateHandler);
    }
    std::cerr << "error at " << fileName(file) << ":" << line << std::endl;
    std::cerr << "\t" << message << std::endl;
    if (error != 0) {
        std::cerr << "\t(" << error << ") " << std::system_category().message(error) << std::endl;
    }
    if (crash) {
        std::abort();
    }
    errno = savedErrno;
    throw std::runtime_error(message);
}
