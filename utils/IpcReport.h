// Failure reports of the socket layer: errorWithException in its throwing
// form, with the text built by streaming the pieces. Internal to IPC.
#pragma once

#include <cerrno>
#include <sstream>
#include <string>

namespace IPC {

// Writes the report to standard error and throws std::runtime_error(text).
[[noreturn]] void report(const std::string& text, const char* file, int line, int error);

}  // namespace IPC

// errno is captured before the text is built, which may change it.
#define IPC_REPORT_ERRNO(error, pieces)                                           \
    do {                                                                          \
        int ipcReportErrno_ = (error);                                            \
        std::ostringstream ipcReportText_;                                        \
        ipcReportText_ << pieces;                                                 \
        ::IPC::report(ipcReportText_.str(), __FILE__, __LINE__, ipcReportErrno_); \
    } while (0)

#define IPC_REPORT(pieces) IPC_REPORT_ERRNO(errno, pieces)

#define IPC_ASSERT(condition)                                       \
    do {                                                            \
        if (!(condition))                                           \
            IPC_REPORT("CR_ASSERT(" << #condition << ") failed. "); \
    } while (0)

#define IPC_REPORT_IF_NULL(pconn)         \
    do {                                  \
        if ((pconn) == nullptr)           \
            IPC_REPORT("CR_ASSERT("       \
                       << "pconn != NULL" \
                       << ") failed. ");  \
    } while (0)
