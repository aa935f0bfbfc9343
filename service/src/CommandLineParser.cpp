#include "service/src/CommandLineParser.h"

#include <boost/program_options.hpp>

#include <iostream>

namespace po = boost::program_options;

namespace vexa {

namespace {

// A switch given twice ("-d -d") is the same as once, not an error.
// (A bool switch would reject the second occurrence.)
po::typed_value<std::vector<std::string>>* repeatableSwitch() {
    return po::value<std::vector<std::string>>()->zero_tokens()->composing();
}

po::options_description buildOptions() {
    po::options_description options("Options");
    options.add_options()("help,h", repeatableSwitch(), "print this help message and exit.")(
        "daemon,d", repeatableSwitch(), "execute this program as daemon.")(
        "config-file,c", po::value<std::vector<std::string>>(), "specify service config file.")(
        "list,l", repeatableSwitch(), "list available task scheduler name.")(
        "boot-config", po::value<std::vector<std::string>>(), "specify config files for kindler process.");
    return options;
}

void printHelp(int argc, char** argv, const po::options_description& options) {
    CommandLineParser::usage(argc, argv);
    std::cout << options << std::endl;
}

// One line on standard error: what was wrong, without the exception's type
// and throw location, which tell a user nothing.
void reportInvalid(int argc, char** argv, const po::options_description& options, const std::string& detail) {
    std::cerr << "Invalid commandline, detailed error: " << detail << "\n";
    std::cerr.flush();
    printHelp(argc, argv, options);
}

bool isExactDaemonOption(const std::string& arg) {
    return arg == "-d" || arg == "--daemon";
}

// True when the daemon option survives in the background copy's command line.
bool daemonSurvivesRemoval(int argc, char** argv, const po::options_description& options) {
    std::vector<std::string> rest = CommandLineParser::backgroundArguments(argc, argv);
    if (!rest.empty())
        rest.erase(rest.begin());
    try {
        po::variables_map values;
        po::store(po::command_line_parser(rest).options(options).run(), values);
        return values.count("daemon") != 0;
    } catch (const std::exception&) {
        return false;  // the copy ends on its own bad command line
    }
}

void printSchedulerList() {
    std::cout << "Available Task Scheduler:\n"
              << "  - First come first serve scheduler [name: \"fcfs\"]\n"
              << "  - Task polling scheduler [name: \"polling\"]\n"
              << std::endl;
}

}  // namespace

CommandLineParser::CommandLineParser() : runAsDaemon_(false), invalid_(false) {}

bool CommandLineParser::parse(int argc, char** argv) {
    po::options_description options = buildOptions();
    po::variables_map values;
    try {
        po::parsed_options parsed = po::command_line_parser(argc, argv).options(options).run();
        // Every option takes its values by name: a word on its own is a
        // mistake, not something to start the service with.
        const std::vector<std::string> stray = po::collect_unrecognized(parsed.options, po::include_positional);
        if (!stray.empty()) {
            throw po::error("unexpected argument '" + stray.front() + "'");
        }
        po::store(parsed, values);
        po::notify(values);
    } catch (const std::exception& e) {
        invalid_ = true;
        reportInvalid(argc, argv, options, e.what());
        return false;
    }

    if (values.count("help")) {
        printHelp(argc, argv, options);
        return false;
    }
    if (values.count("list")) {
        printSchedulerList();
        return false;
    }
    if (values.count("daemon")) {
        // The background copy keeps a combined or abbreviated form and would go
        // to the background again, without end.
        if (daemonSurvivesRemoval(argc, argv, options)) {
            invalid_ = true;
            reportInvalid(argc, argv, options,
                          "the option '--daemon' must be given on its own, as \"-d\" or \"--daemon\"");
            return false;
        }
        runAsDaemon_ = true;
    }
    if (values.count("config-file")) {
        for (const auto& file : values["config-file"].as<std::vector<std::string>>()) {
            std::cout << "## Specified config file: " << file << std::endl;
            serviceConfigFiles_.push_back(file);
        }
    }
    if (values.count("boot-config")) {
        bootConfigFiles_ = values["boot-config"].as<std::vector<std::string>>();
    }
    return true;
}

std::vector<std::string> CommandLineParser::backgroundArguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i] ? argv[i] : "";
        if (i > 0 && isExactDaemonOption(arg))
            continue;
        args.push_back(arg);
    }
    return args;
}

void CommandLineParser::usage(int argc, char** argv) {
    std::cout << "Usage:\n  " << (argc > 0 && argv[0] ? argv[0] : "") << " [options]\n" << std::endl;
}

}  // namespace vexa
