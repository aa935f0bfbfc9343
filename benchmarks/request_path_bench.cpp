// vexa_request_path_bench: what a request costs on its way through the
// service, each figure printed beside a baseline measured in the same run.
//
//   A  one client, round-trip latency: an in-process single-thread server
//      with the same framing, then the real service (query-status, type 0);
//   B  many clients at once, round trips per second, the same two servers;
//   and ThreadPool's own hand-off beside a bare mutex-and-condition hand-off.
//
// The service uses fixed paths under /var/tmp: run this through
// scripts/bench.sh, which gives it a private /var/tmp when run as root.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/BenchReport.h"
#include "benchmarks/BenchTiming.h"
#include "benchmarks/EchoServer.h"
#include "benchmarks/FrameClient.h"
#include "benchmarks/HandOffBench.h"
#include "benchmarks/ProcessStats.h"
#include "benchmarks/ServiceRunner.h"
#include "utils/Log.h"

namespace bench {
namespace {

struct Options {
    std::string installPrefix;  // empty: the service figures are skipped
    int iterations = 5000;
    int clients = 64;
    double seconds = 5.0;
};

const char* const kUsage =
    "usage: vexa_request_path_bench [--install PREFIX] [--iterations N] [--clients N] [--seconds S]\n"
    "  PREFIX is the output of `cmake --install BUILD --prefix PREFIX`; without it only\n"
    "  the baselines and the ThreadPool figures are measured.\n";

bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--install" && hasValue) {
            options->installPrefix = argv[++i];
        } else if (arg == "--iterations" && hasValue) {
            options->iterations = std::atoi(argv[++i]);
        } else if (arg == "--clients" && hasValue) {
            options->clients = std::atoi(argv[++i]);
        } else if (arg == "--seconds" && hasValue) {
            options->seconds = std::atof(argv[++i]);
        } else {
            return false;
        }
    }
    return options->iterations > 0 && options->clients > 0 && options->seconds > 0;
}

// A server under test and its clients. The baseline and the service are
// measured in alternating rounds, so a change in the machine's load during
// the run weighs on both alike.
struct Target {
    std::string path;
    std::string registerPrefix;  // empty: the clients do not register
    std::unique_ptr<FrameClient> single;
    std::vector<std::unique_ptr<FrameClient>> many;
    std::vector<double> samples;  // round trips of `single`, microseconds
    long roundTrips = 0;          // of `many`, over all rounds
    double loadSeconds = 0;
    // CPU time the server used so far, microseconds (-1: unknown); what the
    // load rounds cost it is summed in `loadCpuMicros`.
    std::function<double()> serverCpuMicros;
    double loadCpuMicros = 0;
    bool failed = false;
};

std::unique_ptr<FrameClient> connectClient(const Target& target, const std::string& name) {
    auto client = std::make_unique<FrameClient>();
    if (!client->connect(target.path, 10000) ||
        (!target.registerPrefix.empty() && !client->registerAs(target.registerPrefix + name))) {
        std::fprintf(stderr, "client %s could not connect or register on %s\n", name.c_str(), target.path.c_str());
        return nullptr;
    }
    return client;
}

// One client for latency (warmed up) and `count` for throughput.
bool connectClients(Target& target, int count) {
    target.single = connectClient(target, "single");
    if (!target.single) {
        return false;
    }
    for (int i = 0; i < 200; ++i) {
        if (!target.single->queryStatus()) {
            return false;
        }
    }
    for (int i = 0; i < count; ++i) {
        target.many.push_back(connectClient(target, std::to_string(i)));
        if (!target.many.back()) {
            return false;
        }
    }
    return true;
}

bool sampleRoundTrips(Target& target, int iterations) {
    for (int i = 0; i < iterations; ++i) {
        const Clock::time_point start = Clock::now();
        if (!target.single->queryStatus()) {
            return false;
        }
        target.samples.push_back(microsBetween(start, Clock::now()));
    }
    return true;
}

// Every client of `target.many` does round trips on its own thread for
// `seconds`; adds the count and the time taken to the target.
bool runLoad(Target& target, double seconds) {
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<long> total{0};
    std::vector<std::thread> threads;
    for (auto& client : target.many) {
        threads.emplace_back([&go, &stop, &failed, &total, raw = client.get()] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            long done = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!raw->queryStatus()) {
                    failed = true;
                    break;
                }
                ++done;
            }
            total += done;
        });
    }
    const double cpuBefore = target.serverCpuMicros ? target.serverCpuMicros() : -1;
    const Clock::time_point start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    target.loadSeconds += microsBetween(start, Clock::now()) / 1e6;
    const double cpuAfter = target.serverCpuMicros ? target.serverCpuMicros() : -1;
    if (cpuBefore < 0 || cpuAfter < 0 || target.loadCpuMicros < 0) {
        target.loadCpuMicros = -1;
    } else {
        target.loadCpuMicros += cpuAfter - cpuBefore;
    }
    target.roundTrips += total.load();
    return !failed;
}

constexpr int kRounds = 5;

// Latency rounds, then load rounds, each round visiting every target.
void measure(std::vector<Target*>& targets, const Options& options) {
    for (Target* target : targets) {
        target->failed = !connectClients(*target, options.clients);
    }
    for (int round = 0; round < kRounds; ++round) {
        for (Target* target : targets) {
            if (!target->failed) {
                target->failed = !sampleRoundTrips(*target, (options.iterations + kRounds - 1) / kRounds);
            }
        }
    }
    for (int round = 0; round < kRounds; ++round) {
        for (Target* target : targets) {
            if (!target->failed) {
                target->failed = !runLoad(*target, options.seconds / kRounds);
            }
        }
    }
    for (Target* target : targets) {
        target->single.reset();
        target->many.clear();
    }
}

double medianLatency(Target& target) {
    return target.failed ? -1 : summarize(target.samples).median;
}

double perSecond(const Target& target) {
    return target.failed || target.loadSeconds <= 0 ? -1 : static_cast<double>(target.roundTrips) / target.loadSeconds;
}

// Server CPU time per round trip of the load rounds, microseconds; -1 when
// unknown.
double cpuPerRoundTrip(const Target& target) {
    if (target.failed || target.roundTrips <= 0 || target.loadCpuMicros <= 0) {
        return -1;
    }
    return target.loadCpuMicros / static_cast<double>(target.roundTrips);
}

void printRatio(const char* what, double value, const char* unit, const char* baselineName, double baseline,
                const char* goal) {
    if (value < 0 || baseline <= 0) {
        std::printf("  %-40s %12s   %s %10.1f %s   FAILED\n", what, "-", baselineName, baseline, unit);
        return;
    }
    std::printf("  %-40s %10.1f %s   %s %10.1f %s   ratio %5.2fx%s%s\n", what, value, unit, baselineName, baseline,
                unit, value / baseline, goal[0] != '\0' ? "   goal " : "", goal);
}

void printHeader(const Options& options) {
    const LoadAverage load = readLoadAverage();
    std::printf("vexa request-path benchmark: %u cores, load average %.2f, %d iterations, %d clients for %.1f s\n",
                std::thread::hardware_concurrency(), load.one, options.iterations, options.clients, options.seconds);
}

int run(const Options& options) {
    printHeader(options);

    const HandOffFigures handOff = measureHandOff(options.iterations);
    std::printf("ThreadPool hand-off (baseline: one worker, mutex and condition variable)\n");
    printRatio("enqueue to run, median", handOff.poolLatency, "us", "bare", handOff.bareLatency, "");
    printRatio("ping-pong between two pools, per hop", handOff.poolHop, "us", "bare", handOff.bareHop, "");
    printRatio("burst from one producer, per closure", handOff.poolBurst, "us", "bare", handOff.bareBurst, "");

    Target echoTarget;
    echoTarget.path = std::filesystem::current_path().string() + "/echo.sock";
    EchoServer echo(echoTarget.path);
    echoTarget.serverCpuMicros = [&echo] { return echo.cpuMicros(); };
    std::vector<Target*> targets{&echoTarget};

    Target serviceTarget;
    serviceTarget.path = kServiceSocket;
    serviceTarget.registerPrefix = "bench";
    std::unique_ptr<ServiceRunner> runner;
    if (!options.installPrefix.empty()) {
        runner = std::make_unique<ServiceRunner>(options.installPrefix);
        if (!runner->start()) {
            std::fprintf(stderr, "cannot start the service: %s\n%s", runner->error().c_str(),
                         runner->logTail().c_str());
            return 1;
        }
        const pid_t pid = runner->pid();
        serviceTarget.serverCpuMicros = [pid] {
            const ProcessStats stats = readProcessStats(pid);
            return stats.valid ? stats.cpuSeconds * 1e6 : -1;
        };
        targets.push_back(&serviceTarget);
    }
    measure(targets, options);
    bool stopped = true;
    if (runner && !runner->stop()) {
        std::fprintf(stderr, "service stop: %s\n%s", runner->error().c_str(), runner->logTail().c_str());
        stopped = false;
    }

    std::printf(
        "Request path (query-status, query type 0; baselines: single-thread echo server, same framing;\n"
        "  %d alternating rounds)\n",
        kRounds);
    const std::string many = std::to_string(options.clients) + " clients, round trips per second";
    if (!runner) {
        std::printf("  A  one client, median round trip %.1f us\n", medianLatency(echoTarget));
        std::printf("  B  %s %.0f\n", many.c_str(), perSecond(echoTarget));
        std::printf("  (no --install: the service was not measured)\n");
        return echoTarget.failed ? 1 : 0;
    }
    printRatio("one client, median round trip", medianLatency(serviceTarget), "us", "A", medianLatency(echoTarget),
               "<= 1.60x");
    printRatio(many.c_str(), perSecond(serviceTarget), "/s", "B", perSecond(echoTarget), ">= 1.20x");
    // The firmer figure on a busy machine: what each round trip costs the
    // server in CPU (every thread of the service; the echo server's one).
    const std::string cpu = "server CPU per round trip, " + std::to_string(options.clients) + " clients";
    printRatio(cpu.c_str(), cpuPerRoundTrip(serviceTarget), "us", "B", cpuPerRoundTrip(echoTarget), "");
    return echoTarget.failed || serviceTarget.failed || !stopped ? 1 : 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    bench::Options options;
    if (!bench::parseOptions(argc, argv, &options)) {
        std::fputs(bench::kUsage, stderr);
        return 2;
    }
    // The figures are the output; the libraries' info lines would bury them.
    vexa::Log::instance()->setMask(vexa::LOG_ERROR | vexa::LOG_FATAL);
    // Before the change of directory below.
    if (!options.installPrefix.empty()) {
        options.installPrefix = std::filesystem::absolute(options.installPrefix).string();
    }
    // Pool workers write "thread.info" and the echo server its socket into the
    // working directory.
    return bench::runInWorkDirectory("vexa_request_path_bench", [&options] { return bench::run(options); });
}
