/*
 * Runs the soak fleet by re-executing this same program in client mode, once per client. Each
 * client writes lines on its descriptor 3, which is the write end of a pipe whose read end the
 * fleet polls. run() loops over four steps until every client is reaped: the service-kill
 * decision, the planned client kills, one poll, and relaunching up to the parallel limit. A ready
 * line schedules a victim's random SIGKILL, and any other line is the client's final report. When
 * serviceKillDue says a service kill is next, victim kills are held until enough victims are in
 * flight. The service is then SIGKILLed, and every ready client is expected to lose its
 * connection. reap() sorts out how each client ended and passes clean reports to judgeReport,
 * which fills totals_.
 */
#include "benchmarks/SoakFleet.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "benchmarks/SoakService.h"

namespace soak {

namespace {

// Nanoseconds per millisecond; every time in this file is a monotonicNs() value in nanoseconds.
const int64_t kMs = 1000000;
// Longer than any client should live on a loaded machine: a hang.
const int64_t kClientHangNs = 90000 * kMs;
// Waiting for victims to be ready before a service kill gives up after this.
const int64_t kGatherNs = 3000 * kMs;

// The running executable's path, so clients exec the same binary; empty when the link cannot be
// read.
std::string selfPath() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    // readlink adds no terminator, so the string is built from exactly n bytes.
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Text for a waitpid status in failure lines, e.g. a client that returned 3 gives "exit status 3".
std::string describeExit(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("signal ") + strsignal(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

}  // namespace

// One live child, owned through a raw pointer in live_. killSent marks that a SIGKILL went, from
// the plan or the hang check; expectLost marks a client that was in flight at a service kill,
// which is then neither killed by plan nor counted as a victim able to hold a later kill.
struct Fleet::Client {
    pid_t pid = -1;
    int fd = -1;
    bool victim = false;
    int64_t startNs = 0;
    std::string buffer;
    bool ready = false;
    int64_t killAtNs = 0;  // 0: no kill planned
    bool killSent = false;
    bool hung = false;
    bool expectLost = false;  // had tasks in flight when the service was killed
    bool reported = false;
    ClientReport report;
};

Fleet::Fleet(FleetOptions options) : options_(std::move(options)), self_(selfPath()) {}

// Any client still in live_ is SIGKILLed and waited for, so no child outlives the fleet, and its
// Client is freed here.
Fleet::~Fleet() {
    for (Client* client : live_) {
        ::kill(client->pid, SIGKILL);
        ::waitpid(client->pid, nullptr, 0);
        ::close(client->fd);
        delete client;
    }
}

// Once any failure is recorded, launchUpTo starts no more clients, so the run drains and ends.
void Fleet::fail(const std::string& what) {
    totals_.failures.push_back(what);
}

void Fleet::launch(bool victim) {
    const ClientOptions& settings = victim ? options_.victim : options_.survivor;
    // Built before fork: the child only execs.
    std::vector<std::string> args = {self_,
                                     "--client",
                                     victim ? "victim" : "survivor",
                                     "--tasks",
                                     std::to_string(settings.tasks),
                                     "--window",
                                     std::to_string(settings.window)};
    // argv points into the strings of args, which must stay alive and unchanged until execv.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both ends out of clients forked later; an inherited write end would stop
    // this pipe from reaching end of file when its own client dies.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail(std::string("pipe failed: ") + std::strerror(errno));
        return;
    }
    // When the log cannot be opened, the client keeps the orchestrator's standard output and
    // error.
    int logFd = ::open(options_.clientLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal only covers a parent that dies after prctl. If the parent already died
        // after fork, getppid no longer matches and the child exits with 125. Exit codes 126 and
        // 127 reach reap() as a failure with that exit status.
        if (::getppid() != parent) {
            ::_exit(125);
        }
        // dup2 clears close-on-exec on the copies the client keeps.
        if (::dup2(fds[1], 3) < 0 || (logFd >= 0 && (::dup2(logFd, 1) < 0 || ::dup2(logFd, 2) < 0))) {
            ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (logFd >= 0) {
        ::close(logFd);
    }
    // The write end was closed above; on a failed fork the read end goes too, and no Client is
    // recorded.
    if (pid < 0) {
        ::close(fds[0]);
        fail(std::string("fork failed: ") + std::strerror(errno));
        return;
    }
    Client* client = new Client;
    client->pid = pid;
    client->fd = fds[0];
    client->victim = victim;
    // startNs feeds the hang check and judgeReport's window for service kills during the client's
    // life.
    client->startNs = monotonicNs();
    live_.push_back(client);
    ++totals_.started;
}

// A due service kill needs a victim in flight: one more is started when none
// is left to hold.
bool Fleet::killWaitsForAVictim() const {
    // True only while gathering with no live victim that is still killable and not marked lost.
    // launchUpTo then starts victims beyond cycles, so the pending service kill has one to hold.
    return gathering_ && std::none_of(live_.begin(), live_.end(), [](const Client* client) {
               return client->victim && !client->killSent && !client->expectLost;
           });
}

void Fleet::launchUpTo() {
    while (static_cast<int>(live_.size()) < options_.parallel &&
           (victimsStarted_ < options_.cycles || killWaitsForAVictim()) && totals_.failures.empty()) {
        // With survivorEvery 4, sequence numbers 3, 7, 11 and so on are survivors, one client in
        // four. A value of 0 or below makes every client a victim. Only victims count toward
        // cycles and serviceKillDue.
        bool survivor = options_.survivorEvery > 0 && sequence_ % options_.survivorEvery == options_.survivorEvery - 1;
        ++sequence_;
        if (!survivor) {
            ++victimsStarted_;
        }
        launch(!survivor);
    }
}

bool Fleet::warmUp() {
    // runStartNs_ is still 0 here, so reap() prints no progress line for this survivor, but judges
    // it like any other.
    launch(false);
    while (!live_.empty()) {
        pollOnce(100 * kMs);
    }
    return totals_.failures.empty();
}

bool Fleet::run() {
    runStartNs_ = monotonicNs();
    launchUpTo();
    while (!live_.empty()) {
        const int64_t now = monotonicNs();
        // The service decision comes first, because it clears the planned kills of ready victims
        // while gathering, before killDueClients could fire them.
        maybeKillService(now);
        killDueClients(now);
        // The poll waits no longer than the nearest planned kill, capped at 50 ms. A kill due in 2
        // ms gives a 2 ms poll, and an overdue one gives 0.
        int64_t timeout = 50 * kMs;
        for (Client* client : live_) {
            if (client->killAtNs != 0) {
                timeout = std::min(timeout, std::max<int64_t>(0, client->killAtNs - now));
            }
        }
        pollOnce(timeout);
        // Clients reaped during the poll are replaced right away.
        launchUpTo();
    }
    totals_.seconds = static_cast<double>(monotonicNs() - runStartNs_) / 1e9;
    return totals_.failures.empty();
}

void Fleet::pollOnce(int64_t timeoutNs) {
    // fds[i] matches live_[i], because live_ is not changed until the reading loop is over.
    std::vector<pollfd> fds;
    for (Client* client : live_) {
        fds.push_back(pollfd{client->fd, POLLIN, 0});
    }
    timespec timeout{static_cast<time_t>(timeoutNs / 1000000000), static_cast<long>(timeoutNs % 1000000000)};
    // On a timeout or poll error nothing is read, but due kills and hangs are still checked.
    if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) <= 0) {
        killDueClients(monotonicNs());
        return;
    }
    std::vector<Client*> ended;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) {
            continue;
        }
        Client& client = *live_[i];
        char chunk[512];
        ssize_t n = ::read(client.fd, chunk, sizeof(chunk));
        if (n > 0) {
            client.buffer.append(chunk, static_cast<size_t>(n));
            size_t end;
            // Complete lines, each with its trailing newline, go to handleLine; a partial line
            // stays in the buffer for the next read.
            while ((end = client.buffer.find('\n')) != std::string::npos) {
                std::string line = client.buffer.substr(0, end + 1);
                client.buffer.erase(0, end + 1);
                handleLine(client, line);
            }
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            ended.push_back(&client);
        }
    }
    // Removal waits until after the scan so the indexes into live_ stay valid during it.
    for (Client* client : ended) {
        reap(*client);
        live_.erase(std::find(live_.begin(), live_.end(), client));
        delete client;
    }
    killDueClients(monotonicNs());
}

void Fleet::handleLine(Client& client, const std::string& line) {
    // A victim gets a kill planned 0 to maxKillDelayUs microseconds after its ready line, e.g. 0
    // to 3 ms with 3000. There is no plan while gathering, where the kill is held for the service,
    // or after it is marked lost.
    if (line == kReadyLine) {
        client.ready = true;
        if (client.victim && !gathering_ && !client.expectLost) {
            // A function-level static with a fixed seed gives the same sequence of delays on every
            // run, shared by all fleets in the process.
            static std::mt19937 random(12345);
            std::uniform_int_distribution<int> delayUs(0, options_.maxKillDelayUs);
            client.killAtNs = monotonicNs() + static_cast<int64_t>(delayUs(random)) * 1000;
        }
        return;
    }
    // Any line other than the ready line is taken as the report; reported reflects the last such
    // line parsed.
    client.reported = client.report.parse(line);
    if (!client.reported) {
        fail("client " + std::to_string(client.pid) + " wrote an unreadable line: " + line);
    }
}

void Fleet::killDueClients(int64_t now) {
    for (Client* client : live_) {
        if (client->killAtNs != 0 && now >= client->killAtNs && !client->killSent) {
            ::kill(client->pid, SIGKILL);
            client->killSent = true;
        }
        // Only clients not yet sent a SIGKILL are checked for hangs. reap() then skips judging a
        // hung client, since its failure is already recorded.
        if (!client->killSent && now - client->startNs > kClientHangNs) {
            fail("client " + std::to_string(client->pid) + " still ran after 90 s (hang)");
            client->hung = true;
            ::kill(client->pid, SIGKILL);
            client->killSent = true;
        }
    }
}

// Holds victim kills once a service kill is due, until half the fleet's
// victims (at least one) have tasks in flight, then kills the service: those
// clients must each see every task end with the lost-connection status.
void Fleet::maybeKillService(int64_t now) {
    if (!serviceKillDue(victimsStarted_, killsTried_, options_.serviceKills, options_.cycles)) {
        return;
    }
    // The gathering start time bounds both the wait for ready victims and the search for a
    // service.
    if (!gathering_) {
        gathering_ = true;
        gatheringSinceNs_ = now;
    }
    int victims = 0;
    int ready = 0;
    for (Client* client : live_) {
        // Each ready, killable victim has its planned kill cancelled so it stays in flight for the
        // service kill.
        if (client->victim && !client->killSent && !client->expectLost) {
            ++victims;
            if (client->ready) {
                ++ready;
                client->killAtNs = 0;
            }
        }
    }
    // The kill waits for at least one ready victim, and then for half of them or 3 s of gathering.
    // With 5 victims, 2 ready still wait (4 < 5) and 3 ready proceed.
    if (ready == 0 || (ready * 2 < victims && now - gatheringSinceNs_ < kGatherNs)) {
        return;
    }
    std::vector<pid_t> services = processesRunning(options_.serviceProgram);
    if (services.size() > 1) {
        // A dying service drops its executable before its alive lock, so two
        // seen at once both hold the lock: the start protocol failed.
        fail(std::to_string(services.size()) + " services of one install tree ran at once");
        gathering_ = false;
        ++killsTried_;
        return;
    }
    if (services.size() != 1) {
        // Between a kill and the next start: try again, but not for ever.
        if (now - gatheringSinceNs_ > 4 * kGatherNs) {
            fail("no single service to kill: " + std::to_string(services.size()) + " running");
            gathering_ = false;
            ++killsTried_;
        }
        return;
    }
    // Taken before the signal: a delay is never measured short.
    serviceKillNs_.push_back(monotonicNs());
    ::kill(services[0], SIGKILL);
    totals_.killedServices.push_back(services[0]);
    ++totals_.serviceKills;
    // Every ready client not yet killed is marked, survivors included; it runs on with no planned
    // kill and must report lost tasks.
    for (Client* client : live_) {
        if (client->ready && !client->killSent) {
            client->expectLost = true;
            client->killAtNs = 0;
        }
    }
    gathering_ = false;
    ++killsTried_;
}

void Fleet::reap(Client& client) {
    int status = 0;
    // waitpid is retried only on EINTR, so a signal during the wait does not lose the status.
    while (::waitpid(client.pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(client.fd);
    const int64_t endNs = monotonicNs();
    if (client.victim) {
        ++victimsEnded_;
        // Progress is printed only inside run(), because runStartNs_ is still 0 during warmUp().
        if (options_.progressEvery > 0 && victimsEnded_ % options_.progressEvery == 0 && runStartNs_ != 0) {
            std::printf("  ... %ld of %ld victims ended, %.0f s\n", victimsEnded_, options_.cycles,
                        static_cast<double>(endNs - runStartNs_) / 1e9);
        }
    }
    const std::string who = std::string(client.victim ? "victim " : "survivor ") + std::to_string(client.pid);
    if (client.hung) {
        return;
    }
    // A planned kill that landed counts as killed; whatever the client reported before it is not
    // judged.
    if (client.killSent && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        ++totals_.killed;
        return;
    }
    if (client.killSent && WIFEXITED(status) && WEXITSTATUS(status) == 0 && client.reported) {
        // Its connection went and it ended just before the planned kill.
        evaluate(client, client.report, endNs);
        return;
    }
    // Every other non-zero exit, signal or missing report is a failure with the status text.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !client.reported) {
        fail(who + " ended by itself with " + describeExit(status) + (client.reported ? "" : ", no report"));
        return;
    }
    evaluate(client, client.report, endNs);
}

void Fleet::evaluate(const Client& client, const ClientReport& report, int64_t endNs) {
    const ClientLife life{client.pid, client.victim, client.startNs, endNs};
    // Survivors are held to survivor.tasks accepted; serviceKillNs_ is in ascending order, since
    // times are pushed as kills happen.
    judgeReport(life, report, serviceKillNs_, options_.survivor.tasks, &totals_);
}

}  // namespace soak
