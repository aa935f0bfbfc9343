#pragma once

#include <string>
#include <vector>

namespace vexa {

// Command line of vexadaemon. The program keeps one parser with static
// storage and calls parse() before anything else; not thread-safe, and
// read-only after parse().
class CommandLineParser {
public:
    CommandLineParser();

    // Returns true when the service should start (in the foreground or the
    // background). Returns false when the process should end at once: for help
    // and the scheduler list (status 0), and for a bad command line, which also
    // sets isCommandLineInvalid(). The text is printed before returning: help,
    // list and usage on standard output, the reason for a bad command line as one
    // line on standard error.
    // A daemon option that backgroundArguments() would not remove (combined
    // "-dc", abbreviated "--dae") is a bad command line: the background copy
    // would go to the background again, without end. So is an argument that
    // belongs to no option ("vexadaemon extra"). Never throws.
    bool parse(int argc, char** argv);

    // The command line of the background copy: the argument vector, program
    // path first and as given, without every argument that is exactly "-d" or
    // "--daemon".
    static std::vector<std::string> backgroundArguments(int argc, char** argv);

    // True after parse() rejected the command line; the program then ends with
    // a non-zero status.
    bool isCommandLineInvalid() const { return invalid_; }

    bool isRunAsDaemon() const { return runAsDaemon_; }
    std::vector<std::string> getServiceConfigFiles() const { return serviceConfigFiles_; }
    std::vector<std::string> getBootConfigFiles() const { return bootConfigFiles_; }

    // "Usage:\n  <argv[0]> [options]\n\n" on standard output, flushed.
    static void usage(int argc, char** argv);

private:
    bool runAsDaemon_;
    std::vector<std::string> bootConfigFiles_;
    std::vector<std::string> serviceConfigFiles_;
    bool invalid_;
};

}  // namespace vexa
