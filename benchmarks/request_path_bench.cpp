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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/BenchTiming.h"
#include "benchmarks/EchoServer.h"
#include "benchmarks/FrameClient.h"
#include "benchmarks/HandOffBench.h"
#include "benchmarks/ServiceRunner.h"
#include "utils/Log.h"

namespace bench {
namespace {

struct Options {
    std::string installPrefix;  // empty: the service figures are skipped
    int iterations = 5000;
    int clients = 64;
    double seconds = 3.0;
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

// Median round trip in microseconds of `iterations` query-status requests,
// after a warm-up; negative when a round trip failed.
double medianRoundTrip(FrameClient& client, int iterations) {
    for (int i = 0; i < 200; ++i) {
        if (!client.queryStatus()) {
            return -1;
        }
    }
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(iterations));
    for (int i = 0; i < iterations; ++i) {
        const Clock::time_point start = Clock::now();
        if (!client.queryStatus()) {
            return -1;
        }
        samples.push_back(microsBetween(start, Clock::now()));
    }
    return summarize(samples).median;
}

// `count` connected clients, registered when `registerPrefix` is not empty;
// empty on any failure.
std::vector<std::unique_ptr<FrameClient>> connectClients(const std::string& path, int count,
                                                         const std::string& registerPrefix) {
    std::vector<std::unique_ptr<FrameClient>> clients;
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<FrameClient>();
        if (!client->connect(path, 10000) ||
            (!registerPrefix.empty() && !client->registerAs(registerPrefix + std::to_string(i)))) {
            std::fprintf(stderr, "client %d could not connect or register on %s\n", i, path.c_str());
            return {};
        }
        clients.push_back(std::move(client));
    }
    return clients;
}

// Every client does round trips on its own thread for `seconds`: round trips
// per second over all of them, negative when one failed.
double roundTripsPerSecond(std::vector<std::unique_ptr<FrameClient>>& clients, double seconds) {
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<long> total{0};
    std::vector<std::thread> threads;
    for (auto& client : clients) {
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
    const Clock::time_point start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double elapsed = microsBetween(start, Clock::now()) / 1e6;
    return failed ? -1 : static_cast<double>(total.load()) / elapsed;
}

struct PathFigures {
    double latencyUs = -1;
    double perSecond = -1;
};

// Both figures against the server listening on `path`.
PathFigures measurePath(const std::string& path, const Options& options, const std::string& registerPrefix) {
    PathFigures figures;
    {
        auto single = connectClients(path, 1, registerPrefix.empty() ? "" : registerPrefix + "single");
        if (single.empty()) {
            return figures;
        }
        figures.latencyUs = medianRoundTrip(*single[0], options.iterations);
    }
    auto many = connectClients(path, options.clients, registerPrefix);
    if (!many.empty()) {
        figures.perSecond = roundTripsPerSecond(many, options.seconds);
    }
    return figures;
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
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) < 0) {
        load[0] = -1;
    }
    std::printf("vexa request-path benchmark: %u cores, load average %.2f, %d iterations, %d clients for %.1f s\n",
                std::thread::hardware_concurrency(), load[0], options.iterations, options.clients, options.seconds);
}

int run(const Options& options) {
    printHeader(options);

    const HandOffFigures handOff = measureHandOff(options.iterations);
    std::printf("ThreadPool hand-off (baseline: one worker, mutex and condition variable)\n");
    printRatio("enqueue to run, median", handOff.poolLatency, "us", "bare", handOff.bareLatency, "");
    printRatio("ping-pong between two pools, per hop", handOff.poolHop, "us", "bare", handOff.bareHop, "");

    PathFigures baseline;
    {
        const std::string echoPath = std::filesystem::current_path().string() + "/echo.sock";
        EchoServer echo(echoPath);
        baseline = measurePath(echoPath, options, "");
    }

    PathFigures service;
    bool serviceOk = true;
    if (!options.installPrefix.empty()) {
        ServiceRunner runner(options.installPrefix);
        if (!runner.start()) {
            std::fprintf(stderr, "cannot start the service: %s\n%s", runner.error().c_str(), runner.logTail().c_str());
            return 1;
        }
        service = measurePath(kServiceSocket, options, "bench");
        if (!runner.stop()) {
            std::fprintf(stderr, "service stop: %s\n%s", runner.error().c_str(), runner.logTail().c_str());
            serviceOk = false;
        }
    }

    std::printf("Request path (query-status, query type 0; baselines: single-thread echo server, same framing)\n");
    if (options.installPrefix.empty()) {
        std::printf("  A  one client, median round trip %.1f us\n", baseline.latencyUs);
        std::printf("  B  %d clients, round trips per second %.0f\n", options.clients, baseline.perSecond);
        std::printf("  (no --install: the service was not measured)\n");
        return baseline.latencyUs > 0 && baseline.perSecond > 0 ? 0 : 1;
    }
    printRatio("one client, median round trip", service.latencyUs, "us", "A", baseline.latencyUs, "<= 1.60x");
    const std::string many = std::to_string(options.clients) + " clients, round trips per second";
    printRatio(many.c_str(), service.perSecond, "/s", "B", baseline.perSecond, ">= 1.20x");
    const bool measured = baseline.latencyUs > 0 && baseline.perSecond > 0 && service.latencyUs > 0 &&
                          service.perSecond > 0;
    return measured && serviceOk ? 0 : 1;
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
    // working directory: use a private one and remove it at the end.
    char pattern[] = "/tmp/vexa_bench_work.XXXXXX";
    if (::mkdtemp(pattern) == nullptr || ::chdir(pattern) != 0) {
        std::perror("vexa_request_path_bench: work directory");
        return 1;
    }
    int status = 1;
    try {
        status = bench::run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vexa_request_path_bench: %s\n", e.what());
    }
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
    return status;
}
