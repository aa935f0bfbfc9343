// Graph files named by a peer: only regular files the peer may read, within
// the size cap, and never a wait on a FIFO.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "service/src/GraphFile.h"
#include <sys/socket.h>

#include <cstring>

namespace {

// Sets the mode with chmod after writing, so the umask applied when fopen created the file does
// not change it.
void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    ASSERT_EQ(0, chmod(path.c_str(), mode));
}

TEST(GraphFileTest, OnlyReadableRegularFilesWithinTheCap) {
    char pattern[] = "/tmp/vexa_graph_file.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string dir = pattern;
    // Lets a peer with another uid reach the files, so only each file's own mode decides access.
    ASSERT_EQ(0, chmod(dir.c_str(), 0755));
    writeFile(dir + "/open", "graph", 0644);
    writeFile(dir + "/private", "graph", 0600);
    writeFile(dir + "/big", std::string(2048, 'b'), 0644);
    writeFile(dir + "/empty", "", 0644);
    ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0666));

    // The owner carries this process's effective ids.
    vexa::PeerCredentials owner{static_cast<unsigned>(geteuid()), static_cast<unsigned>(getegid())};
    vexa::PeerCredentials stranger{65534, 65534};
    struct Case {
        std::string name;
        vexa::PeerCredentials peer;
        int code;
    };
    // The cap passed below is 1024 bytes, so big (2048) fails; empty, the FIFO, a missing name and
    // the bare directory path also fail with -110, as does private for the stranger.
    const Case cases[] = {
        {"open", owner, 0},          {"open", stranger, 0},    {"private", owner, 0},
        {"private", stranger, -110}, {"big", owner, -110},     {"empty", owner, -110},
        {"fifo", owner, -110},       {"missing", owner, -110}, {"", owner, -110},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " as uid " + std::to_string(c.peer.uid));
        // Each failure must leave bytes null; a success gives exactly the five bytes written.
        std::shared_ptr<unsigned char> bytes;
        uint64_t size = 0;
        EXPECT_EQ(c.code, vexa::readPeerGraphFile(dir + "/" + c.name, c.peer, 1024, bytes, size));
        if (c.code == 0) {
            ASSERT_NE(nullptr, bytes);
            EXPECT_EQ(5u, size);
            EXPECT_EQ(0, memcmp(bytes.get(), "graph", 5));
        } else {
            EXPECT_EQ(nullptr, bytes);
        }
    }
    // missing was never created, so it is not unlinked.
    for (const char* name : {"open", "private", "big", "empty", "fifo"})
        unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

TEST(GraphFileTest, PeerCredentialsOfASocketPair) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    // Seeded with values that a success must overwrite; the other end of a socketpair is this same
    // process.
    vexa::PeerCredentials peer{12345, 12345};
    ASSERT_TRUE(vexa::peerCredentialsOf(fds[0], peer));
    EXPECT_EQ(static_cast<unsigned>(geteuid()), peer.uid);
    close(fds[0]);
    close(fds[1]);
    // An invalid descriptor yields false.
    EXPECT_FALSE(vexa::peerCredentialsOf(-1, peer));
}

}  // namespace
