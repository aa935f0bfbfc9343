#include "utils/ErrorWithException.h"

#include "utils/StackTrace.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace {

constexpr int kBacktraceFrames = 20;

std::once_flag g_installOnce;
std::terminate_handler g_previousHandler = nullptr;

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
    if (g_previousHandler != nullptr) {
        std::cerr << "WARNNING: errorWithException() replacing existing terminate_handler!!!" << std::endl;
    }
}

}  // namespace

void errorWithException(const std::string& message, const char* file, int line, int error, bool crash) {
    std::call_once(g_installOnce, installTerminateHandler);
    std::cerr << "error at " << (file != nullptr ? file : "") << ":" << line << std::endl;
    std::cerr << "\t" << message << std::endl;
    if (error != 0) {
        std::cerr << "\t(" << error << ") " << std::system_category().message(error) << std::endl;
    }
    if (crash) {
        std::abort();
    }
    throw std::runtime_error(message);
}
