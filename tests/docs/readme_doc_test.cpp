// What the README tells a user about running the service and building and
// running an application.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/docs/support/SourceFile.h"

namespace {

using vexa_test::readSource;

// The text of the README section under "## <title>", up to the next "## ",
// with line ends and indentation folded to single spaces.
std::string section(const std::string& title) {
    const std::string readme = readSource("README.md");
    const size_t start = readme.find("\n## " + title + "\n");
    if (start == std::string::npos)
        return "";
    const size_t end = readme.find("\n## ", start + 1);
    std::string text;
    for (char c : readme.substr(start, end == std::string::npos ? std::string::npos : end - start)) {
        if (c == '\n' || c == ' ') {
            if (!text.empty() && text.back() != ' ')
                text += ' ';
        } else {
            text += c;
        }
    }
    return text;
}

struct Claim {
    const char* section;
    const char* text;
};

TEST(ReadmeDocTest, SaysWhatAUserMustKnow) {
    const std::vector<Claim> claims = {
        // The started service keeps the application's output open.
        {"Use it",
         "a pipe (`app | tee app.log`) or a command substitution (`out=$(app)`), waits until that service "
         "ends too"},
        {"Use it", "for ever. Either start the service first (`$VEXA_INSTALL_DIR/bin/vexadaemon -d`"},
        {"Use it", "or send the application's output to a file (`app >app.log 2>&1`)"},
        // A pkg-config build finds the library only through a run path.
        {"Use it", "-Wl,-rpath,$(pkg-config --variable=libdir vexaapi)"},
        {"Use it", "`LD_LIBRARY_PATH=$VEXA_INSTALL_DIR/lib` whenever the program runs"},
        {"Use it", "1 for a bad command line"},
        // The idle countdown runs from the last client's leaving.
        {"Use it", "clients that come and go before it ends do not start it again"},
        {"Use it", "an argument that belongs to no option"},
        // The first process of a background start cannot know how the start ends.
        {"Use it", "a background start that fails (another service already runs, ...) still ends with 0"},
        {"Use it", "`cmake -DCMAKE_PREFIX_PATH=$VEXA_INSTALL_DIR ...`"},
        // Another user's file in sticky /var/tmp: what helps.
        {"Use it",
         "An administrator removes that file, or starts the service as root "
         "(`$VEXA_INSTALL_DIR/bin/vexadaemon -d`)"},
        {"Use it", "an administrator adds the user to the group, or sets `security_settings.user_group`"},
        {"Layout", "as root side by side, each with a `/var/tmp` of its own; otherwise one at a time"},
        {"Configuration", "holds the settings a machine is most likely to change, each at its default"},
        // What a user of a shared service cannot rely on.
        {"What it does not do", "any client may reset every device"},
        // A reset loop slows the others' work; it does not stall it.
        {"What it does not do", "a client that resets in a loop slows every other client's work"},
        {"What it does not do", "that work goes on and none of it fails"},
        {"What it does not do", "one client may take every slot"},
        {"What it does not do", "as shipped it is 0, no bound"},
        {"What it does not do", "takes effect only once the wait is over"},
        {"What it does not do", "has already started the service, which then runs until it is stopped"},
        // Who is a member as shipped, and how to choose otherwise.
        {"Use it", "Debian 12's `adduser` puts every new user it makes into `users`"},
        {"Use it", "\"security_settings\": { \"user_group\": \"vexa\" }"},
        // Where an application's blobs live, and what chooses.
        {"Use it", "`VEXA_ION_STANDIN_FAIL_OPEN=1` in the application's environment makes opening ION fail"},
        {"Use it", "when `/dev/shm` is full, `allocate` answers -1"},
        // Who is served, and how a uid without an account is told.
        {"Use it", "A peer the kernel names by a uid that no account has, such as a subordinate uid"},
        {"Use it", "its registration is answered -131 (`checkInitStatus` -8, with a line saying why)"},
        // What the member who starts the service can and cannot do, and
        // how members who do not trust each other run it.
        {"Use it", "so it can influence that service, and it can end it. It cannot read the service's memory"},
        {"Use it", "makes itself non-dumpable before it accepts a client"},
        {"Use it", "an administrator runs it as root from boot"},
        {"Use it", "[`docs/vexadaemon.service`](docs/vexadaemon.service)"},
        // A container that shares /var/tmp but not the pid namespace.
        {"Use it", "It trusts only a listener of root, of `api_settings.service_user` or of its own user"},
        // The warning every start on the simulated accelerators gives.
        {"Configuration", "use fake device instead.\" at every start: that is expected"},
    };
    for (const Claim& claim : claims) {
        const std::string text = section(claim.section);
        ASSERT_FALSE(text.empty()) << "no section " << claim.section;
        EXPECT_NE(std::string::npos, text.find(claim.text)) << claim.section << ": " << claim.text;
    }
}

TEST(ReadmeDocTest, BufferHeaderSaysTheServiceCopiesThroughTheDescriptor) {
    const std::string header = readSource("api/include/vexa/VexaBlob.h");
    EXPECT_EQ(std::string::npos, header.find("maps the same pages"));
    EXPECT_NE(std::string::npos, header.find("moves the bytes through that descriptor"));
    // Every blob travels as its descriptor, a shared-memory segment too.
    EXPECT_EQ(std::string::npos, header.find("opens the segment by its name"));
    const std::string inference = readSource("docs/inference.md");
    EXPECT_EQ(std::string::npos, inference.find("descriptors of an inference's ION blobs"));
    EXPECT_NE(std::string::npos, inference.find("shared-memory segments alike"));
}

}  // namespace
