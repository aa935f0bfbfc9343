// The hop floor, and how its layout follows the real one.
//
// Counted per inference on the real sync path (the wake-up lines of the
// inference benchmark, one device without latency), the service's threads
// sleep some 6.8 times: the listen thread waiting for the request, the task
// manager, the task scheduler and the slave worker's input and result
// threads once each, the result dispatcher about 1.75 times. The task
// manager's destroy companion and the work scheduler are woken only when
// work is queued for them. On the client the receiver sleeps about 1.75
// times and the caller once. Fractions are runs in which a thread was still
// awake when its next turn came.
//
// Not all of them lie on the reply's way. A trace of who wakes whom
// (sched_waking over 3,000 sync inferences, scripts/hop_breakdown.sh) gives
// the task's way: caller -> listen thread -> task manager -> task scheduler
// -> input thread -> result thread -> result dispatcher -> receiver ->
// caller, each once. Beside it the task scheduler's thread hands the
// acceptance to the result dispatcher, which writes it before the task-done:
// the second sleeps of the result dispatcher and of the receiver are on that
// side branch. So the reply waits for one sleep of each of 6 threads in the
// service and 2 in the client (receiver, caller), and that is the chain
// (replyPathSleeps).
//
// Each chain thread stands for one real thread. Hops are handed round-robin,
// the thread with the most hops left first, never to the thread that holds
// the token. The peer's reader takes the first hop, waiting for the request;
// the last hop writes the response frames, one send each. On the client the
// receiver takes the first hop, waiting for the responses, and the caller,
// which sent the request, the last. Readers sleep in poll() as the real ones
// do: a thread blocked in recv() on a Unix socket is also woken whenever the
// other side drains what it sent. Each hand-off is a mutex and one condition
// variable per thread, so a pass wakes just the next thread. The floor is
// what the sleeps on the reply's way cost one after another, with no work
// between them.
//
// The wire has two answers per inference, the acceptance and the task-done.
// The second floor (withAcceptance) adds the acceptance's branch as the
// sleeps beyond the way show it: each thread that sleeps more than once per
// inference sleeps once more on a branch started at the scheduler's hop,
// whose last thread writes the acceptance frame (without such sleeps, the
// scheduler's thread writes it itself). The client's receiver then reads the
// frames one at a time and sleeps again when the task-done is not there yet;
// the caller is woken by the task-done alone. That client (a receiver thread
// and a caller on a condition variable) is also the floor of the library's
// CPU per inference.
#include "benchmarks/HopChain.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "benchmarks/BenchTiming.h"
#include "benchmarks/ProcessStats.h"
#include "benchmarks/RawSockets.h"
#include "benchmarks/ThreadWakeups.h"

namespace bench {

namespace {

struct Share {
    std::string label;
    double rate = 0;  // sleeps per round trip
    int hops = 0;
};

int indexOf(std::vector<Share>& shares, const std::string& label) {
    for (size_t i = 0; i < shares.size(); ++i) {
        if (shares[i].label == label) {
            return static_cast<int>(i);
        }
    }
    shares.push_back(Share{label, 0, 0});
    return static_cast<int>(shares.size() - 1);
}

// Whole hops adding up to `count`: each share's rate rounded down, then one
// more for the largest remainders.
void apportion(std::vector<Share>& shares, int count) {
    int given = 0;
    for (Share& share : shares) {
        share.hops = static_cast<int>(std::floor(share.rate));
        given += share.hops;
    }
    std::vector<size_t> order(shares.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&shares](size_t a, size_t b) {
        return shares[a].rate - shares[a].hops > shares[b].rate - shares[b].hops;
    });
    for (size_t i = 0; given < count && !order.empty(); i = (i + 1) % order.size()) {
        ++shares[order[i]].hops;
        ++given;
    }
}

// Gives `needy` a hop taken from the share with the most that can spare one.
void ensureHop(std::vector<Share>& shares, int needy, int keepA, int keepB) {
    if (shares[static_cast<size_t>(needy)].hops > 0) {
        return;
    }
    int donor = -1;
    for (int i = 0; i < static_cast<int>(shares.size()); ++i) {
        const int keep = (i == keepA || i == keepB) ? 1 : 0;
        if (shares[static_cast<size_t>(i)].hops > keep &&
            (donor < 0 || shares[static_cast<size_t>(i)].hops > shares[static_cast<size_t>(donor)].hops)) {
            donor = i;
        }
    }
    if (donor >= 0) {
        --shares[static_cast<size_t>(donor)].hops;
    }
    ++shares[static_cast<size_t>(needy)].hops;
}

// The thread to take the next middle hop: most hops left (the last thread's
// final hop held back), never the one that holds the token; -1 when none.
int pickNext(const std::vector<int>& left, int previous, int lastThread) {
    int best = -1;
    int bestLeft = 0;
    for (int i = 0; i < static_cast<int>(left.size()); ++i) {
        const int usable = left[static_cast<size_t>(i)] - (i == lastThread ? 1 : 0);
        if (i != previous && usable > bestLeft) {
            best = i;
            bestLeft = usable;
        }
    }
    return best;
}

// A thread of its own for a hop of `thread` that `thread` cannot take
// without passing the token to itself.
int addExtraThread(HopPlan* plan, int thread) {
    plan->threads.push_back("extra(" + plan->threads[static_cast<size_t>(thread)] + ")");
    return static_cast<int>(plan->threads.size() - 1);
}

bool startsWith(const std::string& label, const std::string& prefix) {
    return label.compare(0, prefix.size(), prefix) == 0;
}

// The place of `label` among label prefixes `order`, in which '#' stands for
// any number; past them all when it matches none.
size_t rankOf(const std::string& label, const std::vector<std::string>& order) {
    const std::string masked = numbersMasked(label);
    for (size_t i = 0; i < order.size(); ++i) {
        if (startsWith(masked, order[i])) {
            return i;
        }
    }
    return order.size();
}

int threadOf(HopPlan* plan, const std::string& label) {
    for (size_t i = 0; i < plan->threads.size(); ++i) {
        if (plan->threads[i] == label) {
            return static_cast<int>(i);
        }
    }
    plan->threads.push_back(label);
    return static_cast<int>(plan->threads.size() - 1);
}

}  // namespace

std::string HopPlan::describe() const {
    std::vector<int> order;
    std::vector<int> counts(threads.size(), 0);
    for (int thread : hops) {
        if (counts[static_cast<size_t>(thread)]++ == 0) {
            order.push_back(thread);
        }
    }
    std::string text;
    for (int thread : order) {
        text += (text.empty() ? "" : ", ") + threads[static_cast<size_t>(thread)] + " " +
                std::to_string(counts[static_cast<size_t>(thread)]);
    }
    if (acceptFrom >= 0) {
        text += "; acceptance from " + threads[static_cast<size_t>(hops[static_cast<size_t>(acceptFrom)])] + ":";
        for (int thread : acceptHops) {
            text += " " + threads[static_cast<size_t>(thread)];
        }
        text += acceptHops.empty() ? " written there" : "";
    }
    return text;
}

HopPlan planHops(const std::map<std::string, long>& sleeps, double inferences, const std::string& reader,
                 const std::string& last, const std::vector<std::string>& order) {
    std::vector<Share> shares;
    double total = 0;
    for (const auto& entry : sleeps) {
        const double rate = inferences > 0 ? static_cast<double>(entry.second) / inferences : 0;
        shares.push_back(Share{entry.first, rate, 0});
        total += rate;
    }
    // Hops go round the threads in share order where their counts tie.
    std::stable_sort(shares.begin(), shares.end(), [&order](const Share& a, const Share& b) {
        return rankOf(a.label, order) < rankOf(b.label, order);
    });
    const int count = std::max(1, static_cast<int>(std::lround(total)));
    HopPlan plan;
    if (count == 1) {
        plan.threads = {last.empty() ? reader : last};
        plan.hops = {0};
        return plan;
    }
    const int readerShare = indexOf(shares, reader);
    const int lastShare = last.empty() ? -1 : indexOf(shares, last);
    apportion(shares, count);
    ensureHop(shares, readerShare, readerShare, lastShare);
    if (lastShare >= 0) {
        ensureHop(shares, lastShare, readerShare, lastShare);
    }
    std::vector<int> left;
    int readerThread = -1;
    int lastThread = -1;
    for (int i = 0; i < static_cast<int>(shares.size()); ++i) {
        if (shares[static_cast<size_t>(i)].hops == 0) {
            continue;
        }
        readerThread = i == readerShare ? static_cast<int>(plan.threads.size()) : readerThread;
        lastThread = i == lastShare ? static_cast<int>(plan.threads.size()) : lastThread;
        plan.threads.push_back(shares[static_cast<size_t>(i)].label);
        left.push_back(shares[static_cast<size_t>(i)].hops);
    }
    plan.hops.push_back(readerThread);
    --left[static_cast<size_t>(readerThread)];
    for (int position = 1; position < count; ++position) {
        const int previous = plan.hops.back();
        if (position == count - 1 && lastThread >= 0) {
            if (previous == lastThread) {
                // The last thread cannot pass the token to itself.
                plan.hops.back() = addExtraThread(&plan, lastThread);
            }
            plan.hops.push_back(lastThread);
            continue;
        }
        int next = pickNext(left, previous, lastThread);
        if (next < 0) {
            // Only the token holder has hops left: a thread of its own takes one.
            const int holder = pickNext(left, -1, lastThread);
            if (holder >= 0) {
                --left[static_cast<size_t>(holder)];
            }
            plan.hops.push_back(addExtraThread(&plan, holder >= 0 ? holder : previous));
            continue;
        }
        --left[static_cast<size_t>(next)];
        plan.hops.push_back(next);
    }
    return plan;
}

HopPlan withAcceptance(const HopPlan& plan, const std::map<std::string, long>& sleeps,
                       const std::map<std::string, long>& path, double inferences, const std::string& from) {
    std::vector<Share> shares;
    double total = 0;
    for (const auto& entry : sleeps) {
        const auto onPath = path.find(entry.first);
        const long beyond = entry.second - (onPath == path.end() ? 0 : onPath->second);
        if (beyond > 0 && inferences > 0) {
            shares.push_back(Share{entry.first, static_cast<double>(beyond) / inferences, 0});
            total += shares.back().rate;
        }
    }
    apportion(shares, static_cast<int>(std::lround(total)));
    std::stable_sort(shares.begin(), shares.end(), [](const Share& a, const Share& b) { return a.rate > b.rate; });
    HopPlan result = plan;
    result.acceptFrom = 0;
    for (size_t hop = 0; hop < plan.hops.size(); ++hop) {
        if (startsWith(plan.threads[static_cast<size_t>(plan.hops[hop])], from)) {
            result.acceptFrom = static_cast<int>(hop);
            break;
        }
    }
    int previous = result.hops[static_cast<size_t>(result.acceptFrom)];
    for (const Share& share : shares) {
        const int thread = threadOf(&result, share.label);
        // A thread that would hand the branch to itself just goes on.
        if (share.hops > 0 && thread != previous) {
            result.acceptHops.push_back(thread);
            previous = thread;
        }
    }
    return result;
}

namespace {

// A token passed along the hops of a round trip. Each thread waits on a
// condition variable of its own, so a pass wakes just the next thread.
class Baton {
public:
    explicit Baton(size_t threads) : turns_(threads) {}

    // Blocks `thread` until hop `hop` is due; false once stopped.
    bool waitFor(int hop, int thread) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (due_ != hop && !stopped_) {
            turns_[static_cast<size_t>(thread)].wait(lock);
        }
        return !stopped_;
    }
    // Makes `hop` due and wakes `thread`, whose hop it is.
    void pass(int hop, int thread) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            due_ = hop;
        }
        turns_[static_cast<size_t>(thread)].notify_one();
    }
    // No hop due until the next round trip's first read passes on.
    void endRound() {
        std::lock_guard<std::mutex> lock(mutex_);
        due_ = -1;
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        for (std::condition_variable& turn : turns_) {
            turn.notify_all();
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::condition_variable> turns_;
    // Under mutex_.
    int due_ = -1;
    bool stopped_ = false;
};

// A hop as one thread takes it: on the way of the task or on the
// acceptance's branch.
struct Turn {
    bool branch = false;
    int hop = 0;
};

// Each thread's hops in the order they fall due: a branch hop after the fork
// by its distance from it, before a hop of the task's way due as late (the
// acceptance was queued first).
std::vector<std::vector<Turn>> turnsOf(const HopPlan& plan) {
    std::vector<std::vector<std::pair<int, Turn>>> timed(plan.threads.size());
    for (int hop = 0; hop < plan.count(); ++hop) {
        timed[static_cast<size_t>(plan.hops[static_cast<size_t>(hop)])].push_back({2 * hop, Turn{false, hop}});
    }
    for (int hop = 0; plan.acceptFrom >= 0 && hop < static_cast<int>(plan.acceptHops.size()); ++hop) {
        const int due = 2 * (plan.acceptFrom + 1 + hop) - 1;
        timed[static_cast<size_t>(plan.acceptHops[static_cast<size_t>(hop)])].push_back({due, Turn{true, hop}});
    }
    std::vector<std::vector<Turn>> turns(plan.threads.size());
    for (size_t thread = 0; thread < timed.size(); ++thread) {
        std::stable_sort(
            timed[thread].begin(), timed[thread].end(),
            [](const std::pair<int, Turn>& a, const std::pair<int, Turn>& b) { return a.first < b.first; });
        for (const auto& entry : timed[thread]) {
            turns[thread].push_back(entry.second);
        }
    }
    return turns;
}

// One process's side of the chain: runs a thread's hops of one round trip.
// `readFirst` is the first hop's blocking read, `atLast` what the last hop
// does, `accept` what the acceptance's branch does at its end; any of them
// failing stops the whole side.
class ChainSide {
public:
    ChainSide(
        const HopPlan& plan, std::function<bool()> readFirst, std::function<bool()> atLast,
        std::function<bool()> accept = [] { return true; })
        : plan_(plan),
          turns_(turnsOf(plan)),
          baton_(plan.threads.size()),
          branch_(plan.threads.size()),
          readFirst_(std::move(readFirst)),
          atLast_(std::move(atLast)),
          accept_(std::move(accept)) {}

    // The hops of `thread` in one round trip; false once the side stopped.
    bool runHopsOf(int thread) {
        for (const Turn& turn : turns_[static_cast<size_t>(thread)]) {
            if (!(turn.branch ? branchHop(turn.hop, thread) : mainHop(turn.hop, thread))) {
                stop();
                return false;
            }
        }
        return true;
    }
    // Runs the hops of `thread` round after round until the side stops,
    // under the name of the thread it stands for.
    void loop(int thread) {
        if (turns_[static_cast<size_t>(thread)].empty()) {
            return;  // nothing to wait for: it would spin
        }
        ::pthread_setname_np(::pthread_self(), plan_.threads[static_cast<size_t>(thread)].substr(0, 15).c_str());
        while (runHopsOf(thread)) {
        }
    }
    void stop() {
        baton_.stop();
        branch_.stop();
    }

private:
    bool mainHop(int hop, int thread) {
        if (!(hop == 0 ? readFirst_() : baton_.waitFor(hop, thread))) {
            return false;
        }
        const bool last = hop + 1 == plan_.count();
        if (!last) {
            baton_.pass(hop + 1, plan_.hops[static_cast<size_t>(hop + 1)]);
        }
        if (hop == plan_.acceptFrom) {
            if (plan_.acceptHops.empty()) {
                if (!accept_()) {
                    return false;
                }
            } else {
                branch_.pass(0, plan_.acceptHops[0]);
            }
        }
        if (!last) {
            return true;
        }
        baton_.endRound();
        return atLast_();
    }
    bool branchHop(int hop, int thread) {
        if (!branch_.waitFor(hop, thread)) {
            return false;
        }
        if (hop + 1 < static_cast<int>(plan_.acceptHops.size())) {
            branch_.pass(hop + 1, plan_.acceptHops[static_cast<size_t>(hop + 1)]);
            return true;
        }
        branch_.endRound();
        return accept_();
    }

    const HopPlan& plan_;
    const std::vector<std::vector<Turn>> turns_;
    Baton baton_;
    Baton branch_;
    const std::function<bool()> readFirst_;
    const std::function<bool()> atLast_;
    const std::function<bool()> accept_;
};

// Reads exactly `size` bytes, sleeping in poll() rather than in recv(), which
// would also wake each time the other side drains what this side sent.
// Descriptors that come along are closed. False on error or EOF.
bool pollRecvAll(int fd, char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = recvClosingDescriptors(fd, data, size, MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return false;
        }
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, -1) < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

// The peer process: reads each request whole, passes it along its hops and
// answers from the last one with one send per response frame.
[[noreturn]] void servePeer(int fd, const FrameShape& shape, const HopPlan& plan) {
    std::string request(shape.requestUnit(), '\0');
    std::vector<std::string> responses;
    for (size_t bytes : shape.responseBytes) {
        responses.emplace_back(bytes, 'r');
    }
    const auto readRequest = [&] { return pollRecvAll(fd, &request[0], request.size()); };
    // With a branch of its own, the acceptance (the first frame) and the
    // task-done may be written by two threads at once.
    std::mutex writing;
    const size_t firstAtLast = plan.acceptFrom >= 0 ? 1 : 0;
    const auto answer = [&] {
        std::lock_guard<std::mutex> lock(writing);
        for (size_t i = firstAtLast; i < responses.size(); ++i) {
            if (!sendAll(fd, responses[i].data(), responses[i].size())) {
                return false;
            }
        }
        return true;
    };
    const auto accept = [&] {
        std::lock_guard<std::mutex> lock(writing);
        return responses.empty() || sendAll(fd, responses[0].data(), responses[0].size());
    };
    ChainSide side(plan, readRequest, answer, accept);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < plan.threads.size(); ++i) {
        threads.emplace_back([&side, i] { side.loop(static_cast<int>(i)); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ::_exit(0);
}

long sleepsOf(const std::vector<ThreadSleeps>& threads) {
    long total = 0;
    for (const ThreadSleeps& thread : threads) {
        total += thread.voluntary;
    }
    return total;
}

std::string chainLabel(const ThreadSleeps& thread) {
    return thread.tid == ::getpid() ? "caller" : thread.name;
}

// The client side on this process: the calling thread sends and takes the
// plan's last hop; the plan's other threads run on threads of their own.
bool runClient(int fd, const FrameShape& shape, const HopPlan& plan, bool framesApart, pid_t peer, int warmup,
               int iterations, std::vector<double>* samples, ChainSleeps* sleeps,
               const std::function<void(pid_t)>& atTimed) {
    std::string response(shape.responseUnit(), '\0');
    // Frame by frame, as the library's receiver reads them: a second sleep
    // when the task-done comes apart from the acceptance.
    const size_t first = framesApart && !shape.responseBytes.empty() ? shape.responseBytes[0] : response.size();
    const auto readResponses = [&] {
        return pollRecvAll(fd, &response[0], first) &&
               (first == response.size() || pollRecvAll(fd, &response[first], response.size() - first));
    };
    ChainSide side(plan, readResponses, [] { return true; });
    const int caller = plan.hops.back();
    std::vector<std::thread> threads;
    for (int i = 0; i < static_cast<int>(plan.threads.size()); ++i) {
        if (i != caller) {
            threads.emplace_back([&side, i] { side.loop(i); });
        }
    }
    const RequestSender sender(shape);
    bool ok = true;
    std::vector<ThreadSleeps> peerBefore;
    std::vector<ThreadSleeps> clientBefore;
    double cpuBefore = 0;
    for (int i = 0; i < warmup + iterations && ok; ++i) {
        if (i == warmup) {
            if (atTimed) {
                atTimed(peer);
            }
            peerBefore = readThreadSleeps(peer);
            clientBefore = readThreadSleeps(::getpid());
            cpuBefore = processCpuMicros();
        }
        const Clock::time_point start = Clock::now();
        ok = sender.send(fd) && side.runHopsOf(caller);
        if (i >= warmup) {
            samples->push_back(microsBetween(start, Clock::now()));
        }
    }
    if (ok && iterations > 0) {
        const double cpuAfter = processCpuMicros();
        const std::vector<ThreadSleeps> clientAfter = readThreadSleeps(::getpid());
        const std::vector<ThreadSleeps> peerAfter = readThreadSleeps(peer);
        sleeps->clientCpuMicros = (cpuAfter - cpuBefore) / iterations;
        sleeps->client = static_cast<double>(sleepsOf(clientAfter) - sleepsOf(clientBefore)) / iterations;
        sleeps->peer = static_cast<double>(sleepsOf(peerAfter) - sleepsOf(peerBefore)) / iterations;
        sleeps->clientThreads = sleepsBetween(clientBefore, clientAfter, chainLabel);
        sleeps->peerThreads = sleepsBetween(peerBefore, peerAfter, chainLabel);
    }
    // The receiver's read ends with the socket; the peer's with it too.
    ::shutdown(fd, SHUT_RDWR);
    side.stop();
    for (std::thread& thread : threads) {
        thread.join();
    }
    return ok;
}

}  // namespace

bool measureHopChain(const FrameShape& shape, const HopPlan& peerPlan, const HopPlan& clientPlan, int warmup,
                     int iterations, std::vector<double>* samples, ChainSleeps* sleeps, std::string* error,
                     const std::function<void(pid_t)>& atTimed) {
    if (peerPlan.count() == 0 || clientPlan.count() == 0) {
        *error = "hop chain: a plan without hops";
        return false;
    }
    int fd = -1;
    pid_t peer = -1;
    if (!forkSocketPeer([&](int end) { servePeer(end, shape, peerPlan); }, &fd, &peer, error)) {
        return false;
    }
    const bool ok =
        runClient(fd, shape, clientPlan, peerPlan.acceptFrom >= 0, peer, warmup, iterations, samples, sleeps, atTimed);
    ::close(fd);
    int status = 0;
    ::waitpid(peer, &status, 0);
    if (!ok) {
        *error = "hop chain: the peer stopped answering";
    }
    return ok;
}

}  // namespace bench
