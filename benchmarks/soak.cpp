// The soak run: client processes killed with SIGKILL while their tasks are
// in flight and replaced, thousands of times, against one service ("clients"
// run), or against a service that is itself killed from time to time and
// started again by the library ("service" run). Prints the figures and exits
// non-zero when a task was lost or doubled, a callback came late or never,
// or the service did not come back to its starting figures.
//
//   vexa_soak --install PREFIX [--run clients|service] [--cycles N]
//             [--parallel P] [--kill-service-every K] [--work DIR] [--diagnose]
// --diagnose (service run): service and client logs on, the tree kept.
// scripts/soak.sh builds, installs and runs both runs in a private /var/tmp.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "benchmarks/ServiceRunner.h"
#include "benchmarks/SoakClient.h"
#include "benchmarks/SoakFigures.h"
#include "benchmarks/SoakFleet.h"
#include "benchmarks/SoakService.h"
#include "benchmarks/SoakVerdict.h"

namespace {

// Upper bound in seconds handed to soak::settle in the clients run while it waits for the service
// figures to come back to their starting values; settle also reports the time it actually waited.
const int kSettleSeconds = 10;
// Passed to writeClientConfig in both runs as the clients' task-cache limit.
const int kMaxCacheTask = 50;
// Becomes the fleet's maxKillDelayUs (3 ms = 3000 us) and is printed as the 0-3 ms window after
// acceptance in which a victim is killed.
const int kMaxKillDelayMs = 3;
// Simulated device latencies: loading the input, then getting the result.
const int kLoadTensorMs = 1;
const int kResultMs = 3;
// 1 + 3 = 4 ms; used only in the clients run's banner as the least time one task occupies a
// device.
const int kTaskMs = kLoadTensorMs + kResultMs;

// One struct serves both the parent run and a child started in client mode; a non-empty client
// field selects client mode in main.
struct Options {
    std::string install;
    std::string run = "clients";
    std::string work = "/tmp";  // where the service-kill run's tree goes
    bool diagnose = false;      // service-kill run: logs on, tree kept
    // Negative means not given: main replaces any value below zero with 10000 for the clients run
    // or 2000 for the service run, so "--cycles -5" also gets the default.
    long cycles = -1;           // per run default below
    int parallel = 16;
    // Stays -1 unless --kill-service-every is given, and is then clamped to at least 1;
    // serviceKillsAsked receives it together with cycles.
    long killServiceEvery = -1;  // victims per service kill; default serviceKillsAsked's
    // Client mode.
    std::string client;
    long tasks = 24;
    int window = 8;
};

// Every flag except --diagnose consumes the next argument. A flag left at the end without its
// value, or any unknown flag, fails the parse. Numeric values go through atoi or atol, so text
// that is not a number reads as 0.
bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--diagnose") {
            options.diagnose = true;
            continue;
        }
        if (i + 1 >= argc) {
            return false;
        }
        std::string value = argv[++i];
        if (arg == "--install") {
            options.install = value;
        } else if (arg == "--work") {
            options.work = value;
        } else if (arg == "--run") {
            options.run = value;
        } else if (arg == "--cycles") {
            options.cycles = std::atol(value.c_str());
        } else if (arg == "--parallel") {
            // Clamped so that "--parallel 0" or a non-number still runs one client at a time.
            options.parallel = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--kill-service-every") {
            options.killServiceEvery = std::max(1L, std::atol(value.c_str()));
        } else if (arg == "--client") {
            options.client = value;
        } else if (arg == "--tasks") {
            options.tasks = std::atol(value.c_str());
        } else if (arg == "--window") {
            options.window = std::max(1, std::atoi(value.c_str()));
        } else {
            return false;
        }
    }
    // Client mode needs nothing else. Otherwise run must be exactly "clients" or "service" and
    // --install must be set; for example "--run service" without --install fails and main prints
    // the usage.
    return !options.client.empty() ||
           ((options.run == "clients" || options.run == "service") && !options.install.empty());
}

// Four simulated devices whose tasks take 1 + 3 ms, so a client's tasks are
// in flight when it is killed; room for every client's window of tasks.
bench::ServiceSettings serviceSettings() {
    bench::ServiceSettings settings;
    settings.devices = 4;
    settings.loadTensorLatencyMs = kLoadTensorMs;
    settings.resultLatencyMs = kResultMs;
    settings.extraServiceSettings = "\"server_max_task_number\": 5000, \"max_inference_number\": 4";
    return settings;
}

// Survivors get both a task count and a window, while victims get only the window. Progress is
// reported every tenth of the cycles from 1000 cycles up (10000 cycles gives every 1000); below
// that progressEvery is 0.
soak::FleetOptions fleetOptions(const Options& options, const std::string& root) {
    soak::FleetOptions fleet;
    fleet.cycles = options.cycles;
    fleet.parallel = options.parallel;
    fleet.maxKillDelayUs = kMaxKillDelayMs * 1000;
    fleet.survivor.victim = false;
    fleet.survivor.tasks = options.tasks;
    fleet.survivor.window = options.window;
    fleet.victim.victim = true;
    fleet.victim.window = options.window;
    fleet.clientLog = root + "/clients.log";
    fleet.progressEvery = options.cycles >= 1000 ? options.cycles / 10 : 0;
    return fleet;
}

// Appends ": met" or ": NOT met" to the goal text, for example ">= 20: met".
std::string goalText(bool met, const std::string& goal) {
    return goal + (met ? ": met" : ": NOT met");
}

// Lists at most 20 failures and counts the rest. The client log is read only when there is a
// failure to explain.
void printFailures(const soak::FleetTotals& totals, const std::string& clientLog) {
    const size_t shown = std::min<size_t>(totals.failures.size(), 20);
    for (size_t i = 0; i < shown; ++i) {
        std::printf("  FAILED: %s\n", totals.failures[i].c_str());
    }
    if (totals.failures.size() > shown) {
        std::printf("  ... and %zu more failures\n", totals.failures.size() - shown);
    }
    if (totals.failures.empty()) {
        return;
    }
    // The clients' last lines: library errors say what they saw.
    std::deque<std::string> tail;
    std::ifstream log(clientLog);
    // The deque keeps a sliding window of the last 20 lines. A log that cannot be opened yields no
    // lines.
    for (std::string line; std::getline(log, line);) {
        tail.push_back(line);
        if (tail.size() > 20) {
            tail.pop_front();
        }
    }
    for (const std::string& line : tail) {
        std::printf("  client log: %s\n", line.c_str());
    }
}

void printClientCounts(const soak::FleetTotals& totals) {
    std::printf("  %-40s %12ld\n", "client processes started", totals.started);
    std::printf("  %-40s %12ld\n", "clients killed mid-task (SIGKILL)", totals.killed);
    std::printf("  %-40s %12ld\n", "survivors finished", totals.finished);
    std::printf("  %-40s %12.1f\n", "seconds", totals.seconds);
    // Started processes per second; it prints 0 when no time was measured, which avoids a division
    // by zero.
    std::printf("  %-40s %12.1f\n", "client cycles per second",
                totals.seconds > 0 ? static_cast<double>(totals.started) / totals.seconds : 0.0);
}

// "Surviving tasks completed exactly once".
bool printSurvivorTasks(const soak::FleetTotals& totals) {
    // The verdict comes from survivorTasksExact. The lost-connection row is printed only when that
    // count is non-zero, which in practice means the service run.
    const bool exact = soak::survivorTasksExact(totals);
    std::printf("  %-40s %12ld\n", "survivor tasks accepted", totals.survivorAccepted);
    std::printf("  %-40s %12ld\n", "  completed once with status 0", totals.survivorCompleted);
    if (totals.survivorLost > 0) {
        std::printf("  %-40s %12ld\n", "  ended once with lost connection", totals.survivorLost);
    }
    std::printf("  %-40s %12ld\n", "  callbacks missing", totals.missing);
    std::printf("  %-40s %12ld\n", "  callbacks duplicated", totals.duplicates);
    std::printf("  %-40s %12ld\n", "  callbacks of refused tasks", totals.unexpected);
    std::printf("  %-40s %12ld\n", "  other statuses", totals.failedStatus);
    std::printf("  surviving tasks completed exactly once: %s\n", exact ? "met" : "NOT met");
    return exact;
}

// Order matters: the service starts, the client configuration is written into its root, and the
// environment is exported so that the child clients reach that service. Warm-up follows, then the
// baseline figures, the run and the settling. Each check is ANDed into ok, so every figure is
// printed even after an earlier failure.
int runClients(const Options& options) {
    std::printf("soak run 1 (clients): %ld client kills, %d clients at a time, one service throughout\n",
                options.cycles, options.parallel);
    std::printf(
        "  (a victim is killed 0-%d ms after %d of its tasks were accepted; a task takes at least %d ms on "
        "one of %d devices)\n",
        kMaxKillDelayMs, options.window, kTaskMs, serviceSettings().devices);
    bench::ServiceRunner runner(options.install, serviceSettings());
    if (!runner.start()) {
        std::printf("  FAILED: service did not start: %s\n%s", runner.error().c_str(), runner.logTail().c_str());
        return 1;
    }
    if (!soak::writeClientConfig(runner.root(), kMaxCacheTask, false)) {
        std::printf("  FAILED: cannot write the client configuration\n");
        return 1;
    }
    runner.exportClientEnvironment();
    soak::FleetOptions fleetSettings = fleetOptions(options, runner.root());
    soak::Fleet fleet(fleetSettings);
    if (!fleet.warmUp()) {
        printFailures(fleet.totals(), fleetSettings.clientLog);
        return 1;
    }
    // Taken after warm-up, so whatever the service set up for its first clients is already part of
    // the baseline that end is compared against.
    const soak::ServiceFigures start = soak::readServiceFigures(runner.pid());
    bool ok = fleet.run();
    double waited = 0;
    // Polls the same pid against start for up to kSettleSeconds; the figures it returns decide
    // both the comparison and, through stats.valid, whether the service was still alive.
    const soak::ServiceFigures end = soak::settle(runner.pid(), start, kSettleSeconds, &waited);
    printClientCounts(fleet.totals());
    // The print call sits on the left of && so it runs even when ok is already false.
    ok = printSurvivorTasks(fleet.totals()) && ok;
    ok = soak::printServiceFigures(start, end, waited) && ok;
    const bool alive = end.stats.valid;
    std::printf("  service ran throughout: %s\n", alive ? "met" : "NOT met");
    // The service is stopped only after its end figures have been read.
    const bool stopped = runner.stop();
    std::printf("  service stopped cleanly afterwards: %s%s\n", stopped ? "met" : "NOT met",
                stopped ? "" : (" (" + runner.error() + ")").c_str());
    printFailures(fleet.totals(), fleetSettings.clientLog);
    ok = ok && alive && stopped;
    std::printf("soak run 1 (clients): %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}

// Works on a sorted copy of the delays. The median is the element at index size/2, so [1, 2, 3, 9]
// gives 3, and an empty list gives 0 for both the median and the maximum. To pass, the run needs
// at least killsAsked kills, a worst delay of at most 1000 ms, some client that saw a loss
// whenever any kill happened, and no missing callbacks.
bool printLostConnection(const soak::FleetTotals& totals, long killsAsked) {
    std::vector<double> delays = totals.lostDelaysMs;
    std::sort(delays.begin(), delays.end());
    const double worst = delays.empty() ? 0 : delays.back();
    const double median = delays.empty() ? 0 : delays[delays.size() / 2];
    const bool killedEnough = totals.serviceKills >= killsAsked;
    std::printf("  %-40s %12ld   %s\n", "service kills (SIGKILL)", totals.serviceKills,
                goalText(killedEnough, ">= " + std::to_string(killsAsked)).c_str());
    std::printf("  %-40s %12ld\n", "victims ended by the lost connection", totals.endedByLoss);
    std::printf("  %-40s %12ld\n", "clients refused during a restart", totals.startFailures);
    std::printf("  %-40s %12ld\n", "clients with tasks lost at a kill", totals.lostClients);
    std::printf("  %-40s %12ld\n", "lost-connection callbacks", totals.lostCallbacks);
    std::printf("  %-40s %12.2f\n", "lost-connection delay median, ms", median);
    const bool inTime = worst <= 1000.0;
    std::printf("  %-40s %12.2f   %s\n", "lost-connection delay max, ms", worst,
                goalText(inTime, "<= 1000 ms").c_str());
    // With no service kills there is nothing to see, so zero lost clients is enough in that case.
    const bool seen = totals.serviceKills == 0 || totals.lostClients > 0;
    std::printf("  every kill seen by the clients in flight: %s\n", seen && totals.missing == 0 ? "met" : "NOT met");
    return killedEnough && inTime && seen && totals.missing == 0;
}

// Unlike the clients run, no service is started here and no baseline figures are read. The fleet
// itself starts and kills the service through tree.program(), and the end check counts the
// services still running.
int runService(const Options& options) {
    const long kills = soak::serviceKillsAsked(options.cycles, options.killServiceEvery);
    std::printf("soak run 2 (service): %ld client kills, %d clients at a time, service killed %ld times\n",
                options.cycles, options.parallel, kills);
    // Refuses to start while any other service process is alive, since the end count of running
    // services would then include it.
    if (soak::anyServiceAlive()) {
        std::printf("  FAILED: another vexadaemon runs; run in a private /var/tmp (scripts/soak.sh does so as root)\n");
        return 1;
    }
    soak::ServiceTree tree(options.install, options.work, serviceSettings());
    if (!tree.prepare(options.diagnose) || !soak::writeClientConfig(tree.root(), kMaxCacheTask, options.diagnose)) {
        std::printf("  FAILED: %s\n", tree.error().c_str());
        return 1;
    }
    if (options.diagnose) {
        // With --diagnose the tree is kept after the run, so the logs survive.
        tree.keep();
        std::printf("  logs of clients and services: %s/clients.log (kept)\n", tree.root().c_str());
    }
    tree.exportClientEnvironment();
    soak::FleetOptions fleetSettings = fleetOptions(options, tree.root());
    fleetSettings.serviceKills = kills;
    fleetSettings.serviceProgram = tree.program();
    soak::Fleet fleet(fleetSettings);
    // The first client starts the service.
    if (!fleet.warmUp()) {
        printFailures(fleet.totals(), fleetSettings.clientLog);
        return 1;
    }
    bool ok = fleet.run();
    printClientCounts(fleet.totals());
    ok = printSurvivorTasks(fleet.totals()) && ok;
    // A run that killed fewer services than it asks for tested less than it
    // claims.
    ok = printLostConnection(fleet.totals(), kills) && ok;
    // Processes are counted by the tree's program. Zero or one passes, because the last kill may
    // leave no service running.
    const size_t services = soak::processesRunning(tree.program()).size();
    std::printf("  %-40s %12zu   %s\n", "services running at the end", services,
                goalText(services <= 1, "<= 1").c_str());
    ok = ok && services <= 1;
    printFailures(fleet.totals(), fleetSettings.clientLog);
    std::printf("soak run 2 (service): %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Bad arguments exit with 2, which separates them from a failed run (1).
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s --install PREFIX [--run clients|service] [--cycles N] [--parallel P]\n"
                     "          [--kill-service-every K] [--work DIR] [--diagnose]\n",
                     argv[0]);
        return 2;
    }
    if (!options.client.empty()) {
        soak::ClientOptions client;
        // Only the exact value "victim" makes a victim; any other value runs a survivor.
        client.victim = options.client == "victim";
        client.tasks = options.tasks;
        client.window = options.window;
        // Client mode returns before the SIGPIPE and stdout setup below, so that setup applies
        // only to the parent.
        return soak::runClient(client, 3);
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Line buffering makes each progress and result line appear as soon as it is printed, even
    // when stdout is a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (options.run == "clients") {
        options.cycles = options.cycles < 0 ? 10000 : options.cycles;
        return runClients(options);
    }
    // parseOptions accepts only "clients" or "service", so whatever reaches this point is the
    // service run.
    options.cycles = options.cycles < 0 ? 2000 : options.cycles;
    return runService(options);
}
