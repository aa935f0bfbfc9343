/*
 * Measures how often each thread of a process went to sleep between two readings, under labels
 * that stay the same from run to run. ClientThreadLabels must see beforeClient and then
 * afterClient around the library client's construction; its label() then names threads for
 * sleepsBetween, which diffs two readings into per-label counts. storeSleeps turns those counts
 * into a report's fixed array, and addSleeps merges many reports into running totals.
 */
#include "benchmarks/ThreadWakeups.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <utility>

namespace bench {

namespace {

std::vector<pid_t> tidsOf(const std::vector<ThreadSleeps>& threads) {
    std::vector<pid_t> tids;
    for (const ThreadSleeps& thread : threads) {
        tids.push_back(thread.tid);
    }
    return tids;
}

// The system's largest thread id plus one, where ids wrap around.
long threadIdLimit() {
    std::ifstream in("/proc/sys/kernel/pid_max");
    long limit = 0;
    in >> limit;
    // When the file cannot be read or holds no positive number, a fixed limit is used instead.
    return limit > 0 ? limit : 4194304;
}

// Thread ids count up but wrap at the system's limit, which a busy machine
// with a small one reaches within minutes. Threads started close together
// get ids close together, so the widest step between neighbours (the wrap
// counted as one step) is where the oldest begins: from there on the order
// is the order of creation.
void orderByCreation(std::vector<pid_t>* tids) {
    if (tids->size() < 2) {
        return;
    }
    std::sort(tids->begin(), tids->end());
    size_t oldest = 0;
    // The wrap step is the first candidate. For example, with ids {5, 100, 32760} and a limit of
    // 32768, the wrap step is 5 + 32768 - 32760 = 13 and 5→100 is 95. 100→32760 is 32660 and the
    // widest, so the oldest is index 2.
    long widest = tids->front() + threadIdLimit() - tids->back();
    for (size_t i = 1; i < tids->size(); ++i) {
        const long step = (*tids)[i] - (*tids)[i - 1];
        if (step > widest) {
            widest = step;
            oldest = i;
        }
    }
    // Continuing the example, this gives 32760, 5, 100.
    std::rotate(tids->begin(), tids->begin() + static_cast<long>(oldest), tids->end());
}

}  // namespace

void ClientThreadLabels::beforeClient() {
    processName_ = processName(::getpid());
    before_ = tidsOf(readThreadSleeps(::getpid()));
}

void ClientThreadLabels::afterClient() {
    startedUnnamed_.clear();
    for (const ThreadSleeps& thread : readThreadSleeps(::getpid())) {
        // Only threads that carry the process name and did not exist at beforeClient count as
        // started by the client.
        if (thread.name == processName_ && std::find(before_.begin(), before_.end(), thread.tid) == before_.end()) {
            startedUnnamed_.push_back(thread.tid);
        }
    }
    orderByCreation(&startedUnnamed_);
}

std::string ClientThreadLabels::label(const ThreadSleeps& thread) const {
    if (thread.tid == ::getpid()) {
        return "caller";
    }
    if (thread.name != processName_) {
        return thread.name;
    }
    const auto found = std::find(startedUnnamed_.begin(), startedUnnamed_.end(), thread.tid);
    if (found == startedUnnamed_.end()) {
        return "unnamed";
    }
    // The index in creation order: 0 is "sender", 1 is "receiver", and index 2 becomes "unnamed3".
    const long order = found - startedUnnamed_.begin();
    if (order == 0) {
        return "sender";
    }
    if (order == 1) {
        return "receiver";
    }
    return "unnamed" + std::to_string(order + 1);
}

std::map<std::string, long> sleepsBetween(const std::vector<ThreadSleeps>& before,
                                          const std::vector<ThreadSleeps>& after,
                                          const std::function<std::string(const ThreadSleeps&)>& label) {
    std::map<std::string, long> sleeps;
    for (const ThreadSleeps& now : after) {
        // A thread missing from the earlier reading counts from zero. Threads only in the earlier
        // reading are never visited, so they drop out.
        long then = 0;
        for (const ThreadSleeps& old : before) {
            if (old.tid == now.tid) {
                then = old.voluntary;
                break;
            }
        }
        // A count lower than the earlier one adds nothing rather than subtracting.
        sleeps[label(now)] += std::max(0L, now.voluntary - then);
    }
    return sleeps;
}

void storeSleeps(const std::map<std::string, long>& sleeps, ThreadSleepCount* out, int* count) {
    std::vector<std::pair<std::string, long>> sorted;
    for (const auto& entry : sleeps) {
        if (entry.second > 0) {
            sorted.push_back(entry);
        }
    }
    // Stable, so labels with equal counts keep the map's alphabetical order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::pair<std::string, long>& a, const std::pair<std::string, long>& b) {
                         return a.second > b.second;
                     });
    *count = static_cast<int>(std::min(sorted.size(), static_cast<size_t>(kReportedThreads)));
    for (int i = 0; i < *count; ++i) {
        // A label longer than the array is cut short.
        std::snprintf(out[i].label, sizeof(out[i].label), "%s", sorted[static_cast<size_t>(i)].first.c_str());
        out[i].sleeps = sorted[static_cast<size_t>(i)].second;
    }
}

void addSleeps(const ThreadSleepCount* counts, int count, std::map<std::string, long>* totals) {
    std::set<std::string> taken;  // labels of *totals this report already added to
    std::vector<int> unmatched;
    // The first pass takes exact matches and marks them taken, so the masked pass cannot add a
    // second label into them.
    for (int i = 0; i < count; ++i) {
        const auto found = totals->find(counts[i].label);
        if (found != totals->end()) {
            found->second += counts[i].sleeps;
            taken.insert(found->first);
        } else {
            unmatched.push_back(i);
        }
    }
    for (int i : unmatched) {
        const std::string masked = numbersMasked(counts[i].label);
        auto target = totals->end();
        for (auto it = totals->begin(); it != totals->end(); ++it) {
            // For example, with totals holding "pool-1", a report's "pool-2" adds there. If the
            // same report also had "pool-1", that one is taken and "pool-2" becomes its own entry.
            if (taken.count(it->first) == 0 && numbersMasked(it->first) == masked) {
                target = it;
                break;
            }
        }
        if (target == totals->end()) {
            target = totals->emplace(counts[i].label, 0).first;
        }
        target->second += counts[i].sleeps;
        taken.insert(target->first);
    }
}

}  // namespace bench
