// The systemd unit shipped in docs/ runs the installed program, in a form
// systemd follows, with a command line the program accepts.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "service/src/CommandLineParser.h"
#include "tests/docs/support/SourceFile.h"

namespace {

using vexa_test::readSource;

// Every "Key=value" line of the unit, by key, in order; comments and
// section headers left out.
std::multimap<std::string, std::string> unitSettings(const std::string& unit) {
    std::multimap<std::string, std::string> settings;
    std::istringstream lines(unit);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[' || equals == std::string::npos)
            continue;
        settings.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return settings;
}

std::vector<std::string> unitWords(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

// The installation directory the unit gives the program.
std::string unitInstallDir(const std::multimap<std::string, std::string>& settings) {
    const std::string key = "VEXA_INSTALL_DIR=";
    auto range = settings.equal_range("Environment");
    for (auto it = range.first; it != range.second; ++it) {
        for (const std::string& word : unitWords(it->second)) {
            if (word.compare(0, key.size(), key) == 0)
                return word.substr(key.size());
        }
    }
    return "";
}

const std::multimap<std::string, std::string>& shippedUnit() {
    static const std::multimap<std::string, std::string> settings = unitSettings(readSource("docs/vexadaemon.service"));
    return settings;
}

std::string onlyValue(const std::string& key) {
    const auto& settings = shippedUnit();
    EXPECT_EQ(1u, settings.count(key)) << key;
    auto found = settings.find(key);
    return found == settings.end() ? "" : found->second;
}

TEST(ServiceUnitDocTest, RunsTheInstalledProgramWithItsInstallation) {
    const std::string installDir = unitInstallDir(shippedUnit());
    ASSERT_FALSE(installDir.empty()) << "the program needs VEXA_INSTALL_DIR";
    EXPECT_EQ('/', installDir[0]);
    const std::vector<std::string> command = unitWords(onlyValue("ExecStart"));
    ASSERT_FALSE(command.empty());
    EXPECT_EQ(installDir + "/bin/vexadaemon", command[0]);
    // Where the install puts it.
    EXPECT_NE(std::string::npos, readSource("service/CMakeLists.txt")
                                     .find("install(TARGETS vexadaemon RUNTIME "
                                           "DESTINATION bin)"));
}

TEST(ServiceUnitDocTest, TheProgramAcceptsTheCommandLineAndStaysInTheForeground) {
    std::vector<std::string> command = unitWords(onlyValue("ExecStart"));
    ASSERT_FALSE(command.empty());
    std::vector<char*> argv;
    for (std::string& word : command)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    vexa::CommandLineParser parser;
    EXPECT_TRUE(parser.parse(static_cast<int>(command.size()), argv.data())) << onlyValue("ExecStart");
    EXPECT_FALSE(parser.isCommandLineInvalid());
    // systemd follows the process it started: a background start would end
    // it at once and leave the service unwatched.
    EXPECT_FALSE(parser.isRunAsDaemon());
    const std::string type = onlyValue("Type");
    EXPECT_TRUE(type == "exec" || type == "simple") << type;
}

TEST(ServiceUnitDocTest, StopsTheServiceCleanlyAndSharesTheMachinesVarTmp) {
    // The signal the service stops on; systemd's default, SIGTERM, would
    // end it without its stop.
    EXPECT_EQ("SIGUSR1", onlyValue("KillSignal"));
    EXPECT_EQ("mixed", onlyValue("KillMode")) << "the signal is for the service, not its kindler";
    // Clients find the service through the machine's /var/tmp.
    auto privateTmp = shippedUnit().find("PrivateTmp");
    if (privateTmp != shippedUnit().end()) {
        EXPECT_TRUE(privateTmp->second == "no" || privateTmp->second == "false") << privateTmp->second;
    }
    // Root, the default of a system unit: no User= or Group= (a member's
    // service is what the unit is there to avoid).
    EXPECT_EQ(0u, shippedUnit().count("User"));
    EXPECT_EQ(0u, shippedUnit().count("DynamicUser"));
}

}  // namespace
