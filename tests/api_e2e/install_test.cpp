// The installed library as a third-party build uses it: installed into a
// fresh prefix, a tiny program is built against that tree through the CMake
// package and through pkg-config, and both programs run.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/common/ShellCommand.h"
#include "tests/common/TempDir.h"

namespace {

using vexa_test::CommandResult;
using vexa_test::runShell;
using vexa_test::shellQuoted;

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// The program asks the device-access library for a device: it must load the
// installed libvexaapi and, through its run path, the libraries beside it.
const char* const kProgram =
    "#include \"vexa/VexaApi.h\"\n"
    "int main() { return vexa::VexaClient::checkDeviceWithoutBoot() == 0 ? 0 : 3; }\n";

const char* const kCMakeProject =
    "cmake_minimum_required(VERSION 3.18)\n"
    "project(installed_app CXX)\n"
    "find_package(vexaapi REQUIRED)\n"
    "add_executable(app main.cpp)\n"
    "target_link_libraries(app PRIVATE vexa::vexaapi)\n";

// An application held to C++11 that asks for the version it was written
// against; a newer major version must not satisfy it.
const char* const kCxx11Program =
    "#include \"vexa/VexaApi.h\"\n"
    "static_assert(__cplusplus == 201103L, \"built as C++11\");\n"
    "int main() { return vexa::VexaClient::checkDeviceWithoutBoot() == 0 ? 0 : 3; }\n";

const char* const kCxx11Project =
    "cmake_minimum_required(VERSION 3.18)\n"
    "project(installed_app CXX)\n"
    "set(CMAKE_CXX_STANDARD 11)\n"
    "set(CMAKE_CXX_EXTENSIONS OFF)\n"
    "find_package(vexaapi 3 QUIET)\n"
    "if(vexaapi_FOUND)\n"
    "  message(FATAL_ERROR \"version 3 found\")\n"
    "endif()\n"
    "find_package(vexaapi 2.2 REQUIRED)\n"
    "add_executable(app main.cpp)\n"
    "target_link_libraries(app PRIVATE vexa::vexaapi)\n";

class InstallTest : public testing::Test {
protected:
    void SetUp() override {
        prefix_ = dir_.file("prefix");
        CommandResult install =
            runShell("cmake --install " + shellQuoted(VEXA_BUILD_DIR) + " --prefix " + shellQuoted(prefix_));
        ASSERT_EQ(0, install.status) << install.output;
        source_ = dir_.file("app");
        ASSERT_EQ(0, runShell("mkdir -p " + shellQuoted(source_)).status);
        writeFile(source_ + "/main.cpp", kProgram);
    }

    // Runs the built program without any library path of the build tree.
    // Configures and builds the project in the source directory against the
    // installed tree, then runs its program "app", which must succeed.
    void buildAndRunCMakeApp() {
        const std::string build = dir_.file("cmake-build");
        CommandResult configure = runShell("cmake -S " + shellQuoted(source_) + " -B " + shellQuoted(build) +
                                           " -DCMAKE_PREFIX_PATH=" + shellQuoted(prefix_));
        ASSERT_EQ(0, configure.status) << configure.output;
        CommandResult compile = runShell("cmake --build " + shellQuoted(build));
        ASSERT_EQ(0, compile.status) << compile.output;
        CommandResult run = runProgram(build + "/app");
        EXPECT_EQ(0, run.status) << run.output;
    }

    CommandResult runProgram(const std::string& path) {
        return runShell("env -u LD_LIBRARY_PATH -u VEXA_RUDO_CONFIG " + shellQuoted(path));
    }

    vexa_test::TempDir dir_;
    std::string prefix_;
    std::string source_;
};

TEST_F(InstallTest, ApplicationBuildsWithTheCMakePackage) {
    writeFile(source_ + "/CMakeLists.txt", kCMakeProject);
    buildAndRunCMakeApp();
}

TEST_F(InstallTest, Cxx11ApplicationFindsTheVersionedPackage) {
    writeFile(source_ + "/CMakeLists.txt", kCxx11Project);
    writeFile(source_ + "/main.cpp", kCxx11Program);
    buildAndRunCMakeApp();
}

TEST_F(InstallTest, ApplicationBuildsWithPkgConfig) {
    const std::string program = dir_.file("pc-app");
    CommandResult flags =
        runShell("PKG_CONFIG_PATH=" + shellQuoted(prefix_ + "/lib/pkgconfig") + " pkg-config --cflags --libs vexaapi");
    ASSERT_EQ(0, flags.status) << flags.output;
    std::string flagText = flags.output;
    while (!flagText.empty() && (flagText.back() == '\n' || flagText.back() == ' '))
        flagText.pop_back();
    EXPECT_NE(flagText.find(prefix_), std::string::npos) << flagText;
    CommandResult compile =
        runShell("c++ -std=c++17 " + shellQuoted(source_ + "/main.cpp") + " -o " + shellQuoted(program) + " " +
                 flagText + " -Wl,-rpath," + shellQuoted(prefix_ + "/lib"));
    ASSERT_EQ(0, compile.status) << compile.output;
    CommandResult run = runProgram(program);
    EXPECT_EQ(0, run.status) << run.output;
}

// The README's pkg-config commands, as written there, build the
// documentation's example against the installed tree, and the program then
// loads the library without any library path.
TEST_F(InstallTest, ReadmePkgConfigCommandsBuildAProgramThatRuns) {
    std::ifstream readme(std::string(VEXA_SOURCE_DIR) + "/README.md");
    std::string commands;
    bool inBlock = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("    export PKG_CONFIG_PATH=", 0) == 0)
            inBlock = true;
        if (inBlock && line.rfind("    ", 0) != 0)
            break;
        if (inBlock)
            commands += line.substr(4) + "\n";
    }
    ASSERT_NE(std::string::npos, commands.find("pkg-config")) << "no pkg-config commands in the README";
    std::ifstream example(std::string(VEXA_SOURCE_DIR) + "/docs/example.cpp");
    writeFile(source_ + "/app.cpp",
              std::string(std::istreambuf_iterator<char>(example), std::istreambuf_iterator<char>()));
    CommandResult build = runShell("cd " + shellQuoted(source_) +
                                   " && export VEXA_INSTALL_DIR=" + shellQuoted(prefix_) + " && " + commands);
    ASSERT_EQ(0, build.status) << commands << build.output;
    // Without arguments it only prints its usage, which it can once it loaded.
    CommandResult run = runProgram(source_ + "/app");
    EXPECT_EQ(2, run.status) << run.output;
    EXPECT_EQ(0u, run.output.find("usage: ")) << run.output;
}

// The lines of the README's indented block that begins with `first`, with
// the indentation taken off.
std::string readmeBlock(const std::string& first) {
    std::ifstream readme(std::string(VEXA_SOURCE_DIR) + "/README.md");
    std::string block;
    bool inBlock = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("    " + first, 0) == 0)
            inBlock = true;
        if (inBlock && line.rfind("    ", 0) != 0)
            break;
        if (inBlock)
            block += line.substr(4) + "\n";
    }
    return block;
}

// The README's CMakeLists.txt lines build the documentation's example
// against the installed tree, and its command writes a graph file for it.
TEST_F(InstallTest, ReadmeCMakeLinesAndGraphCommandServeTheExample) {
    const std::string project = readmeBlock("cmake_minimum_required(");
    ASSERT_NE(std::string::npos, project.find("find_package(vexaapi")) << "no CMake lines in the README";
    writeFile(source_ + "/CMakeLists.txt", project);
    std::ifstream example(std::string(VEXA_SOURCE_DIR) + "/docs/example.cpp");
    writeFile(source_ + "/app.cpp",
              std::string(std::istreambuf_iterator<char>(example), std::istreambuf_iterator<char>()));
    const std::string build = dir_.file("cmake-build");
    CommandResult configure = runShell("cmake -S " + shellQuoted(source_) + " -B " + shellQuoted(build) +
                                       " -DCMAKE_PREFIX_PATH=" + shellQuoted(prefix_));
    ASSERT_EQ(0, configure.status) << project << configure.output;
    CommandResult compile = runShell("cmake --build " + shellQuoted(build));
    ASSERT_EQ(0, compile.status) << compile.output;
    CommandResult run = runProgram(build + "/app");
    EXPECT_EQ(2, run.status) << run.output;
    EXPECT_EQ(0u, run.output.find("usage: ")) << run.output;

    const std::string commands = readmeBlock("$VEXA_INSTALL_DIR/bin/vexa_make_graph");
    const std::string makeGraph = commands.substr(0, commands.find('\n'));
    CommandResult made =
        runShell("cd " + shellQuoted(source_) + " && VEXA_INSTALL_DIR=" + shellQuoted(prefix_) + " && " + makeGraph);
    ASSERT_EQ(0, made.status) << makeGraph << made.output;
    std::ifstream graph(source_ + "/example.graph", std::ios::binary | std::ios::ate);
    EXPECT_GT(static_cast<long>(graph.tellg()), 0L) << makeGraph;
}

}  // namespace
