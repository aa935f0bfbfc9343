// Runs the installed vexadaemon from a private copy of the install tree.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace e2e {

// Fixed paths the service and the kindler share with other processes.
extern const char* const kServiceAliveLock;
extern const char* const kServiceReadyLock;
extern const char* const kServiceFailedLock;
extern const char* const kStartExitLock;
extern const char* const kKindlerAliveLock;
extern const char* const kKindlerReadyLock;
extern const char* const kKindlerStartExitLock;

// The line the service logs once it takes requests.
inline constexpr const char* kServiceReadyLine = "SERVICE IS READY ...";

// A configuration with simulated devices, a short kindler time-out and the
// group "users"; `extraServiceSettings` is spliced into "service_settings"
// (e.g. "\"wait_seconds_before_exit\": 0").
std::string simulatedDeviceConfig(const std::string& extraServiceSettings = "");
// The stand-in accelerators Fake0..Fake2, booted by the stand-in kindler and
// found under the vendor id "0"; extra members go into debug_settings and
// service_settings.
std::string standinAcceleratorConfig(const std::string& extraDebugSettings = "",
                                     const std::string& extraServiceSettings = "");

struct RunResult {
    int status = -1;     // exit status 0..255; -1 when it did not end in time or died by a signal
    std::string output;  // standard output and error together
};

// One temporary install directory: bin/ and lib/ copied from
// ${VEXA_BUILD_DIR}/e2e_install, its own config/ and home directory. The
// service runs with VEXA_INSTALL_DIR and HOME pointing into it, with its
// working directory there, and standard output and error go to one log file
// (or standard error to a file of its own, see separateErrorOutput()).
//
// Teardown kills every process still running a program from this copy's
// bin/ (the service, a background service, the kindler), removes the
// /var/tmp/vexa_* files that appeared during the harness's life, and removes
// the directory. Not thread-safe; e2e tests run one at a time.
class ServiceHarness {
public:
    ServiceHarness();
    ~ServiceHarness();
    ServiceHarness(const ServiceHarness&) = delete;
    ServiceHarness& operator=(const ServiceHarness&) = delete;

    // False when the install tree could not be copied (see setupError()).
    bool ok() const { return ok_; }
    const std::string& setupError() const { return setupError_; }

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }
    // Writes `text` to root()/relative and returns the full path.
    std::string writeFile(const std::string& relative, const std::string& text) const;
    // Writes config/vexa_service.config.
    void writeServiceConfig(const std::string& json) const;

    // Starts bin/vexadaemon with `args`; false when it could not be started or
    // one is already running from this harness. Without `withInstallDir`
    // VEXA_INSTALL_DIR is left out of its environment.
    bool start(const std::vector<std::string>& args, bool withInstallDir = true);
    // The same, with `argv0` as the program's argv[0] instead of its path.
    bool startWithArgv0(const std::string& argv0, const std::vector<std::string>& args);
    // Starts and waits for the end (time-out in ms); the output is the log.
    RunResult run(const std::vector<std::string>& args, int timeoutMs, bool withInstallDir = true);
    pid_t pid() const { return pid_; }

    // Sends `signal` to the started service. False when none runs.
    bool signal(int signal) const;
    // Waits for the started service to end: its exit status (0..255), -1 on
    // time-out (still running), -2 when a signal ended it.
    int waitExit(int timeoutMs);

    // Sends the service's standard error to its own file from the next start
    // on, instead of into the log; read it with errorOutput().
    void separateErrorOutput() { separateErrors_ = true; }
    // Sends the service's standard output to `fd` (kept open by the caller)
    // from the next start on, instead of into the log; -1 restores the log.
    void outputTo(int fd) { outputFd_ = fd; }
    std::string errorOutput() const;

    std::string log() const;
    // Bytes in the log so far.
    long long logSize() const;
    bool waitForLog(const std::string& text, int timeoutMs) const;
    // Occurrences of `text` in the log.
    int countInLog(const std::string& text) const;

    // Starts another program of this copy (e.g. bin/kindler) with `args`, its
    // output going to the same log; -1 on failure. Reap it with waitChild.
    pid_t spawn(const std::string& program, const std::vector<std::string>& args) const;
    // Waits for a child started by spawn: as waitExit.
    static int waitChild(pid_t pid, int timeoutMs);

    // Processes running bin/`program` of this copy (the service started with
    // -d, the kindler), found through /proc.
    std::vector<pid_t> findProcesses(const std::string& program) const;

    // True when a new open of `path` can take the exclusive lock at once (the
    // outside view of `flock -n`); a missing file counts as free.
    static bool isLockFree(const std::string& path);
    // Polls until the lock is held by someone (true) or the time is up.
    static bool waitLockHeld(const std::string& path, int timeoutMs);
    // Polls until the process is gone or a zombie.
    static bool waitProcessGone(pid_t pid, int timeoutMs);
    // The parent process id; -1 when the process is gone.
    static pid_t parentOf(pid_t pid);
    // The process's arguments, program first.
    static std::vector<std::string> commandLineOf(pid_t pid);
    // Names of the /var/tmp entries that begin with "vexa_".
    static std::set<std::string> varTmpEntries();

private:
    bool setUp();
    // Executes `program` with `argv` (argv[0] included).
    pid_t launch(const std::string& program, const std::vector<std::string>& argv, bool withInstallDir) const;
    void killLeftovers();
    void removeCreatedVarTmpFiles() const;

    bool ok_ = false;
    std::string setupError_;
    std::string root_;
    std::string logPath_;
    std::string errorPath_;
    bool separateErrors_ = false;
    int outputFd_ = -1;
    pid_t pid_ = -1;
    std::set<std::string> varTmpBefore_;
};

}  // namespace e2e
