/*
 * Samples the process's memory use. Total memory and page size are read once at construction, and
 * the process sizes are read afresh through getProcessMemory on each print or snapshot. The bytes
 * are shown in KiB in the log line or sent in MiB in the package. The printer only gets this
 * listener when the configuration turns the memory print on.
 */
#include "service/src/MemoryInspector.h"

#include "service/src/InfoPrinter.h"
#include "utils/Log.h"
#include "utils/StringHelper.h"
#include "service/src/ServiceConfigParser.h"
#include "protocol/vexa_message.pb.h"

namespace vexa {

MemoryInspector::MemoryInspector(InfoPrinter* printer) : totalMemory_(getMemorySize()), pageSize_(getPageSize()) {
    if (Singleton<ServiceConfigParser>::instance()->isPrintMemoryUsageEnabled()) {
        printer->registerListener(this);
    }
}

void MemoryInspector::onPrintInfo() {
    long virt = 0;
    long res = 0;
    long shr = 0;
    if (!getProcessMemory(virt, res, shr)) {
        return;
    }
    LOGI("%s", statusLine(virt, res, shr, totalMemory_));
}

std::string MemoryInspector::statusLine(long virt, long res, long shr, long total) {
    // The division truncates: 1500 bytes show as 1 KB.
    return StringHelper::format("Service Memory Status (KB): VIRT = %ld, RES = %ld, SHR = %ld, TOTAL = %ld",
                                virt / 1024, res / 1024, shr / 1024, total / 1024);
}

void MemoryInspector::setMemory(InfoPackage* package, long virt, long res, long shr, long total) {
    // Bytes per MiB; the divisions truncate, so 2097151 bytes are sent as 1.
    constexpr long kMiB = 1048576;
    InfoMemory* memory = package->mutable_memory();
    memory->set_virtual_mib(static_cast<uint64_t>(virt / kMiB));
    memory->set_resident_mib(static_cast<uint64_t>(res / kMiB));
    memory->set_shared_mib(static_cast<uint64_t>(shr / kMiB));
    memory->set_total_mib(static_cast<uint64_t>(total / kMiB));
}

void MemoryInspector::updateInfoPackage(InfoPackage* package) {
    long virt = 0;
    long res = 0;
    long shr = 0;
    if (!getProcessMemory(virt, res, shr)) {
        return;
    }
    setMemory(package, virt, res, shr, totalMemory_);
}

}  // namespace vexa
