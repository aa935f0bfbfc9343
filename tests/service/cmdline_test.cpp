/*
 * Checks which command lines start the daemon, which only print help or the scheduler list, and
 * which are refused with a one-line reason followed by the usage. Every test except the background
 * one goes through parseInto: it prepends the program path, builds an argv, runs parse once on a
 * fresh parser while capturing stdout and stderr, and then reads the invalid flag. A false start
 * is ambiguous by itself, so the tests tell help or list apart from a refusal by the invalid flag
 * and the captured text.
 */
#include "service/src/CommandLineParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One parse's outcome, with its own parser, so no state from an earlier command line carries into
// the next case.
struct Parsed {
    bool start;
    bool invalid;
    std::string out;
    std::string err;
    vexa::CommandLineParser parser;
};

// Taken by value so the program path can be inserted; argv points into these strings, so they must
// stay untouched until parse returns.
void parseInto(std::vector<std::string> args, Parsed& result) {
    args.insert(args.begin(), "/opt/vexa/bin/vexadaemon");
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(&arg[0]);
    // The null terminator is pushed after the count is taken, so argc counts only the real
    // arguments, as in a normal argv.
    argv.push_back(nullptr);
    // Both streams are captured before parse, so usage and error text land in out and err instead
    // of the test log.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result.start = result.parser.parse(static_cast<int>(args.size()), argv.data());
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    // Read after parse: help, list and a bad command line all make parse return false, and only
    // this flag tells a refusal apart.
    result.invalid = result.parser.isCommandLineInvalid();
}

// The path here is the one parseInto prepends, so the usage header is expected at offset 0 of
// stdout.
const char* const kUsage = "Usage:\n  /opt/vexa/bin/vexadaemon [options]\n\n";
const char* const kSchedulerList =
    "Available Task Scheduler:\n"
    "  - First come first serve scheduler [name: \"fcfs\"]\n"
    "  - Task polling scheduler [name: \"polling\"]\n\n";

TEST(CommandLineParserTest, ProgramAloneStartsInForeground) {
    Parsed p;
    parseInto({}, p);
    EXPECT_TRUE(p.start);
    EXPECT_FALSE(p.invalid);
    EXPECT_FALSE(p.parser.isRunAsDaemon());
    EXPECT_TRUE(p.parser.getServiceConfigFiles().empty());
    EXPECT_TRUE(p.parser.getBootConfigFiles().empty());
    EXPECT_EQ("", p.out);
}

TEST(CommandLineParserTest, KeepsRepeatedFilesInOrderAndEchoesConfigFiles) {
    Parsed p;
    parseInto({"-d", "-c", "a.config", "--config-file=b.config", "--boot-config", "x.boot", "--boot-config=y.boot"}, p);
    EXPECT_TRUE(p.start);
    EXPECT_TRUE(p.parser.isRunAsDaemon());
    EXPECT_EQ((std::vector<std::string>{"a.config", "b.config"}), p.parser.getServiceConfigFiles());
    EXPECT_EQ((std::vector<std::string>{"x.boot", "y.boot"}), p.parser.getBootConfigFiles());
    EXPECT_EQ("## Specified config file: a.config\n## Specified config file: b.config\n", p.out);
}

TEST(CommandLineParserTest, AcceptsAdjacentValuesPrefixedLongAndRepeatedSwitches) {
    Parsed p;
    parseInto({"-cadjacent.config", "--conf=prefix.config", "-d", "--daemon", "-d"}, p);
    EXPECT_TRUE(p.start);
    EXPECT_TRUE(p.parser.isRunAsDaemon());
    EXPECT_EQ((std::vector<std::string>{"adjacent.config", "prefix.config"}), p.parser.getServiceConfigFiles());
}

TEST(CommandLineParserTest, BackgroundArgumentsDropOnlyExactDaemonOptions) {
    // Seven arguments and no null terminator: "-d" and "--daemon" are dropped wherever they stand,
    // so four remain, and "--boot-config=-d" is kept whole.
    std::vector<std::string> args{"./vexadaemon", "-d", "-c", "f", "--daemon", "--boot-config=-d", "-d"};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(&arg[0]);
    EXPECT_EQ((std::vector<std::string>{"./vexadaemon", "-c", "f", "--boot-config=-d"}),
              vexa::CommandLineParser::backgroundArguments(static_cast<int>(argv.size()), argv.data()));
}

// The background copy keeps a combined or abbreviated daemon option and would
// go to the background again, without end.
TEST(CommandLineParserTest, DaemonOptionThatSurvivesRemovalIsInvalid) {
    // "-dc" bundles the switch, and "--dae" and "--daemo" abbreviate it; "-ld" bundles it with the
    // list option.
    for (auto args :
         std::vector<std::vector<std::string>>{{"-dc", "x.config"}, {"--dae"}, {"-d", "--daemo"}, {"-ld"}}) {
        Parsed p;
        parseInto(args, p);
        if (args[0] == "-ld") {  // the list wins; nothing starts
            EXPECT_FALSE(p.start);
            EXPECT_FALSE(p.invalid);
            continue;
        }
        EXPECT_FALSE(p.start) << args[0];
        EXPECT_TRUE(p.invalid) << args[0];
        EXPECT_FALSE(p.parser.isRunAsDaemon()) << args[0];
        // The reason names the option as "--daemon" even when "-d" was written.
        EXPECT_EQ(
            "Invalid commandline, detailed error: the option '--daemon' must be given on its own, as \"-d\" or "
            "\"--daemon\"\n",
            p.err);
        EXPECT_EQ(0u, p.out.find(kUsage)) << p.out;
    }
}

TEST(CommandLineParserTest, HelpWinsOverEveryOtherOption) {
    // Help is tested first, last, with the list and with the daemon switch; in every case nothing
    // starts and the scheduler list is not printed.
    for (auto args : std::vector<std::vector<std::string>>{{"-h"}, {"-h", "-d"}, {"-l", "--help"}, {"-c", "f", "-h"}}) {
        Parsed p;
        parseInto(args, p);
        EXPECT_FALSE(p.start);
        EXPECT_FALSE(p.invalid);
        EXPECT_FALSE(p.parser.isRunAsDaemon());
        EXPECT_EQ(0u, p.out.find(kUsage)) << p.out;
        EXPECT_NE(std::string::npos, p.out.find("Options:"));
        EXPECT_NE(std::string::npos, p.out.find("print this help message and exit."));
        EXPECT_NE(std::string::npos, p.out.find("specify config files for kindler process."));
        EXPECT_EQ(std::string::npos, p.out.find("Available Task Scheduler"));
        EXPECT_EQ("", p.err);
    }
}

TEST(CommandLineParserTest, ListPrintsTheSchedulersExactly) {
    Parsed p;
    parseInto({"-l"}, p);
    EXPECT_FALSE(p.start);
    EXPECT_FALSE(p.invalid);
    EXPECT_EQ(kSchedulerList, p.out);
}

// One line says what was wrong (no exception type or throw location), then
// the usage.
TEST(CommandLineParserTest, BadCommandLinesAreReportedInOneLine) {
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    // "--boot-config" and "-c" are cases without a value; "-c" is reported under its long name
    // "--config-file".
    const std::vector<Case> cases = {
        {{"--boot-config"}, "the required argument for option '--boot-config' is missing"},  // at the end
        {{"--unknown"}, "unrecognised option '--unknown'"},
        {{"-c"}, "the required argument for option '--config-file' is missing"},
        {{"--help=yes"}, "option '--help' does not take any arguments"},
        {{"-x"}, "unrecognised option '-x'"},
    };
    for (const auto& c : cases) {
        Parsed p;
        parseInto(c.args, p);
        EXPECT_FALSE(p.start) << c.args[0];
        EXPECT_TRUE(p.invalid) << c.args[0];
        EXPECT_EQ(std::string("Invalid commandline, detailed error: ") + c.reason + "\n", p.err);
        EXPECT_EQ(0u, p.out.find(kUsage)) << p.out;
        EXPECT_NE(std::string::npos, p.out.find("Options:"));
    }
}

}  // namespace
