// How much memory the service process uses, from /proc.
#pragma once

#include <iosfwd>
#include <string>

#include "service/src/PrintInfoListener.h"

namespace vexa {

class InfoPackage;
class InfoPrinter;

// One per service, built by the service assembly. No lock: every call reads
// /proc afresh and uses only the two figures fixed at construction, so all
// calls are thread-safe.
class MemoryInspector : public PrintInfoListener {
public:
    // Registers with `printer` when the memory print is on; `printer` must
    // outlive the inspector.
    explicit MemoryInspector(InfoPrinter* printer);

    // Total physical memory in bytes ("MemTotal" of /proc/meminfo); 0 when
    // it cannot be read (error line).
    static long getMemorySize();
    static long getPageSize();
    // Virtual, resident and shared size of this process in bytes; false (error
    // line) when /proc/self/statm cannot be read.
    bool getProcessMemory(long& virt, long& res, long& shr) const;

    // The "MemTotal" figure of meminfo text, in bytes; 0 without that line.
    static long parseMemTotal(std::istream& meminfo);
    // The first three fields of statm text (pages); false when fewer.
    static bool parseStatm(std::istream& statm, long pages[3]);
    // The log line for sizes in bytes (shown in KiB).
    static std::string statusLine(long virt, long res, long shr, long total);
    // The package's memory part for sizes in bytes (sent in MiB).
    static void setMemory(InfoPackage* package, long virt, long res, long shr, long total);

    // "Service Memory Status (KB): ..." line.
    void onPrintInfo() override;
    // The memory part of a snapshot, in MiB; left unset when unreadable.
    void updateInfoPackage(InfoPackage* package);

    ~MemoryInspector() override = default;
    MemoryInspector(const MemoryInspector&) = delete;
    MemoryInspector& operator=(const MemoryInspector&) = delete;

private:
    const long totalMemory_;
    const long pageSize_;
};

}  // namespace vexa
