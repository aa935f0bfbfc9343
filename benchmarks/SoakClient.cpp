#include "benchmarks/SoakClient.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "benchmarks/GraphBytes.h"
#include "utils/ThreadAnnotations.h"
#include "vexa/VexaApi.h"

namespace soak {

const char* const kReadyLine = "ready\n";

int64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string ClientReport::format() const {
    std::ostringstream out;
    out << "report " << initStatus << ' ' << loadStatus << ' ' << submitError << ' ' << accepted << ' ' << completed
        << ' ' << lost << ' ' << failed << ' ' << duplicates << ' ' << missing << ' ' << unexpected << ' '
        << lostFirstNs << ' ' << lostLastNs << '\n';
    return out.str();
}

bool ClientReport::parse(const std::string& line) {
    std::istringstream in(line);
    std::string tag;
    in >> tag >> initStatus >> loadStatus >> submitError >> accepted >> completed >> lost >> failed >> duplicates >>
        missing >> unexpected >> lostFirstNs >> lostLastNs;
    return tag == "report" && !in.fail();
}

namespace {

const int kLostStatus = vexa::VEXA_API_SERVICE_UNREACHABLE;
// Long enough for a loaded shared machine; a callback later than this is
// reported missing.
const std::chrono::seconds kDrainTimeout(20);
const std::chrono::seconds kSlotTimeout(20);

// Every client loads the same bytes, so the service shares one graph.
std::vector<unsigned char> graphBytes() {
    return bench::graphBytes(4096, 0x50a4u);
}

// Buffers one task in flight uses; reused once its task has called back.
struct Slot {
    vexa::VexaBlob input;
    vexa::VexaBlob output;
};

// Every task this client submitted and every callback it got. Callbacks
// arrive on the library's threads, possibly before inferTaskAsync returned.
class Ledger {
public:
    explicit Ledger(int slots) {
        for (int i = 0; i < slots; ++i) {
            free_.push_back(i);
        }
    }

    // A free slot, or -1 when none came free within kSlotTimeout or (with
    // `stopOnLost`) the connection was found lost.
    int takeSlot(bool stopOnLost) EXCLUDES(mu_) {
        vexa::UniqueLock hold(mu_);
        const auto deadline = std::chrono::steady_clock::now() + kSlotTimeout;
        while (free_.empty() && !(stopOnLost && lostSeen_)) {
            if (cv_.wait_until(hold, deadline) == std::cv_status::timeout) {
                return -1;
            }
        }
        if (free_.empty() || (stopOnLost && lostSeen_)) {
            return -1;
        }
        int slot = free_.back();
        free_.pop_back();
        return slot;
    }

    // Records a task about to be submitted on `slot`; its index. Keeps
    // `data` alive for as long as the ledger lives: the library may still
    // write it until the task called back.
    long add(int slot, std::shared_ptr<vexa::VexaInferData> data) EXCLUDES(mu_) {
        vexa::MutexLock hold(mu_);
        entries_.push_back(Entry{slot, std::move(data)});
        ++inFlight_;
        return static_cast<long>(entries_.size()) - 1;
    }

    void submitted(long task, int code) EXCLUDES(mu_) {
        vexa::MutexLock hold(mu_);
        Entry& entry = entries_[task];
        entry.accepted = code == 0;
        if (!entry.accepted) {
            settle(entry);
        }
    }

    void callback(long task, int status) EXCLUDES(mu_) {
        const int64_t now = monotonicNs();
        vexa::MutexLock hold(mu_);
        Entry& entry = entries_[task];
        if (++entry.calls == 1) {
            entry.status = status;
            if (status == kLostStatus) {
                lostFirstNs_ = lostFirstNs_ == 0 ? now : lostFirstNs_;
                lostLastNs_ = now;
                lostSeen_ = true;
            }
        }
        settle(entry);
    }

    // True once no submitted task waits for its callback; false after
    // kDrainTimeout.
    bool waitDrained() EXCLUDES(mu_) {
        vexa::UniqueLock hold(mu_);
        const auto deadline = std::chrono::steady_clock::now() + kDrainTimeout;
        while (inFlight_ > 0) {
            if (cv_.wait_until(hold, deadline) == std::cv_status::timeout) {
                return inFlight_ == 0;
            }
        }
        return true;
    }

    long acceptedCount() EXCLUDES(mu_) {
        vexa::MutexLock hold(mu_);
        long count = 0;
        for (const Entry& entry : entries_) {
            count += entry.accepted ? 1 : 0;
        }
        return count;
    }

    void fill(ClientReport& report) EXCLUDES(mu_) {
        vexa::MutexLock hold(mu_);
        for (const Entry& entry : entries_) {
            if (!entry.accepted) {
                report.unexpected += entry.calls;
                continue;
            }
            ++report.accepted;
            if (entry.calls == 0) {
                ++report.missing;
                continue;
            }
            report.duplicates += entry.calls - 1;
            if (entry.status == 0) {
                ++report.completed;
            } else if (entry.status == kLostStatus) {
                ++report.lost;
            } else {
                ++report.failed;
            }
        }
        report.lostFirstNs = lostFirstNs_;
        report.lostLastNs = lostLastNs_;
    }

private:
    struct Entry {
        int slot;
        std::shared_ptr<vexa::VexaInferData> data;
        bool accepted = false;
        bool settled = false;  // slot given back, no longer in flight
        int calls = 0;
        int status = 0;
    };

    // The first of "refused" and "called back" frees the task's slot.
    void settle(Entry& entry) REQUIRES(mu_) {
        if (entry.settled) {
            return;
        }
        entry.settled = true;
        --inFlight_;
        free_.push_back(entry.slot);
        cv_.notify_all();
    }

    vexa::Mutex mu_;
    std::condition_variable_any cv_;
    std::vector<Entry> entries_ GUARDED_BY(mu_);
    std::vector<int> free_ GUARDED_BY(mu_);
    long inFlight_ GUARDED_BY(mu_) = 0;
    bool lostSeen_ GUARDED_BY(mu_) = false;
    int64_t lostFirstNs_ GUARDED_BY(mu_) = 0;
    int64_t lostLastNs_ GUARDED_BY(mu_) = 0;
};

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Submits until a survivor has its tasks out, or a victim is killed or sees
// the connection go. Returns the first refusal code other than "too many".
int submitTasks(const ClientOptions& options, vexa::VexaClient& client, const std::shared_ptr<vexa::VexaGraph>& graph,
                std::vector<std::unique_ptr<Slot>>& slots, Ledger& ledger, int reportFd) {
    bool readySent = false;
    for (long n = 0; options.victim || n < options.tasks; ++n) {
        int slotIndex = ledger.takeSlot(options.victim);
        if (slotIndex < 0) {
            return 0;
        }
        Slot& slot = *slots[slotIndex];
        auto data = vexa::makeInferData(&slot.input, &slot.output, static_cast<vexa::VexaAuxInfoType>(0));
        long task = ledger.add(slotIndex, data);
        // The task index, not `data`, is captured: data owns the callback.
        data->setCallback([&ledger, task](std::shared_ptr<vexa::VexaInferData> done, void*) {
            ledger.callback(task, done->getInferStatusCode());
        });
        int code = client.inferTaskAsync(graph, data, nullptr);
        ledger.submitted(task, code);
        if (code != 0 && code != vexa::VEXA_API_TOO_MANY_TASKS) {
            return code;
        }
        if (!readySent && ledger.acceptedCount() >= options.window) {
            readySent = writeAll(reportFd, kReadyLine);
        }
    }
    return 0;
}

}  // namespace

int runClient(const ClientOptions& options, int reportFd) {
    ClientReport report;
    // Declared before the ledger: the blobs outlive the inference data it holds.
    std::vector<std::unique_ptr<Slot>> slots;
    Ledger ledger(options.window);
    {
        vexa::VexaClient client("soak", {});
        report.initStatus = client.checkInitStatus();
        std::shared_ptr<vexa::VexaGraph> graph;
        if (report.initStatus == 0) {
            std::vector<unsigned char> bytes = graphBytes();
            report.loadStatus = client.loadGraph(graph, "soak-graph", bytes.data(), bytes.size(), {});
        }
        if (report.initStatus == 0 && report.loadStatus == 0) {
            for (int i = 0; i < options.window; ++i) {
                slots.emplace_back(new Slot);
                if (slots.back()->input.allocate(graph->getInputSize()) != 0 ||
                    slots.back()->output.allocate(graph->getOutputSize()) != 0) {
                    std::fprintf(stderr, "soak client: cannot allocate blobs\n");
                    return 1;
                }
            }
            report.submitError = submitTasks(options, client, graph, slots, ledger, reportFd);
            ledger.waitDrained();
        }
        // Destroying the client ends its threads: no callback can come later.
    }
    ledger.fill(report);
    return writeAll(reportFd, report.format()) ? 0 : 1;
}

}  // namespace soak
