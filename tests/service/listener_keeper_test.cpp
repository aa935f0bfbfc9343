// A listener whose socket file someone removed or replaced is bound again at
// its path, and connections reach the new one.
#include "service/src/ListenerKeeper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "tests/common/TempDir.h"
#include "tests/common/TestWait.h"
#include "utils/ConnectionUDS.h"
#include "utils/Poller.h"

namespace {

using IPC::ConnectionUDS;

// A plain socket bound and listening at `path`; its descriptor.
int listenAt(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) {
        ADD_FAILURE() << "listen at " << path << ": " << std::strerror(errno);
    }
    return fd;
}

TEST(ListenerKeeperTest, RemovedOrReplacedSocketIsBoundAgain) {
    struct Case {
        const char* label;
        std::function<int(const std::string&)> tamper;  // a descriptor to close afterwards, or -1
    };
    const Case cases[] = {
        {"removed", [](const std::string& p) { return unlink(p.c_str()) == 0 ? -1 : -2; }},
        {"replaced by another socket",
         [](const std::string& p) {
             const std::string beside = p + ".other";
             const int fd = listenAt(beside);
             return rename(beside.c_str(), p.c_str()) == 0 ? fd : -2;
         }},
        {"replaced by a file",
         [](const std::string& p) {
             return unlink(p.c_str()) == 0 && close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)) == 0 ? -1 : -2;
         }},
        {"replaced by a directory that is not empty",
         [](const std::string& p) {
             return unlink(p.c_str()) == 0 && mkdir(p.c_str(), 0700) == 0 &&
                            close(open((p + "/kept").c_str(), O_CREAT | O_WRONLY, 0600)) == 0
                        ? -1
                        : -2;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        vexa_test::TempDir dir;
        const std::string path = dir.file("s.sock");
        IPC::Poller poller;
        const IPC::AccessAttribute access("", "", 0600);
        auto listener = std::make_shared<ConnectionUDS>(&poller);
        listener->create(path, access);
        listener->listen();
        vexa::ListenerKeeper keeper(path, access);
        EXPECT_TRUE(listener->holdsSocketFile());
        EXPECT_FALSE(keeper.keep(&listener, &poller)) << "its own file stays";

        const int other = c.tamper(path);
        ASSERT_NE(-2, other) << std::strerror(errno);
        EXPECT_FALSE(listener->holdsSocketFile());
        ConnectionUDS* before = listener.get();
        ASSERT_TRUE(vexa_test::eventually([&] { return keeper.keep(&listener, &poller); }, 10000));
        EXPECT_NE(before, listener.get());
        EXPECT_TRUE(listener->holdsSocketFile());

        // A client reaches the new listener.
        ConnectionUDS client(nullptr);
        ASSERT_TRUE(client.connect(path));
        ConnectionUDS* accepted = new ConnectionUDS(&poller);
        accepted->accept(listener.get());
        EXPECT_TRUE(accepted->connected());
        client.close();
        if (other >= 0)
            close(other);
        listener->close();
        struct stat st;
        EXPECT_NE(0, lstat(path.c_str(), &st)) << "the new listener's file goes with it";
    }
}

}  // namespace
