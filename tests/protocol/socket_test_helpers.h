// Helpers of the socket, buffer and ION tests: a private temporary directory,
// a connected pair of connections on one poller, and descriptor counts.
#pragma once

#include <dirent.h>

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "utils/ConnectionUDS.h"
#include "utils/Poller.h"
#include "tests/common/TempDir.h"

namespace vexatest {

using TempDir = vexa_test::TempDir;

// A listener and one accepted connection (owned by the poller) plus the
// connecting side (owned by the pair).
struct ConnectedPair {
    explicit ConnectedPair(const std::string& socketPath) {
        poller = std::make_unique<IPC::Poller>();
        listener = std::make_unique<IPC::ConnectionUDS>(poller.get());
        listener->create(socketPath, IPC::AccessAttribute("", "", 0600));
        listener->listen();
        client = std::make_unique<IPC::ConnectionUDS>(poller.get());
        EXPECT_TRUE(client->connect(socketPath));
        server = new IPC::ConnectionUDS(poller.get());
        server->accept(listener.get());
    }
    ~ConnectedPair() {
        client->close();
        listener->close();
        client.reset();
        listener.reset();
        poller.reset();  // deletes server
    }
    std::unique_ptr<IPC::Poller> poller;
    std::unique_ptr<IPC::ConnectionUDS> listener;
    std::unique_ptr<IPC::ConnectionUDS> client;
    IPC::ConnectionUDS* server = nullptr;
};

inline int countOpenDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

// Lines of /proc/self/maps that mention text.
inline int countMappings(const std::string& text) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int count = 0;
    while (std::getline(maps, line)) {
        if (line.find(text) != std::string::npos)
            ++count;
    }
    return count;
}

}  // namespace vexatest
