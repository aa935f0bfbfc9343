// A listening Unix socket held by a child process that runs as another user,
// so a client sees a peer of that user. Header-only: tests/api and
// tests/api_e2e both use it, and neither links the service's classes.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace vexa_api_test {

// Binds `path`, then becomes `uid` and listens; the child lives until the
// object goes, and the socket file goes with it. Needs root.
class ForeignListener {
public:
    ForeignListener(const std::string& path, uid_t uid) : path_(path) {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // Bound while still root, so the directory need not admit `uid`;
            // the peer credentials a client sees are those of listen().
            const size_t slash = path.rfind('/');
            if (slash != std::string::npos && slash > 0)
                mkdir(path.substr(0, slash).c_str(), 0755);
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                _exit(1);
            if (setgid(uid) != 0 || setuid(uid) != 0 || listen(fd, 4) != 0)
                _exit(1);
            char byte = 1;
            if (write(ready[1], &byte, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char byte = 0;
        ok_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~ForeignListener() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(path_.c_str());
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    // True once the child listens.
    bool ok() const { return ok_; }

private:
    std::string path_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

}  // namespace vexa_api_test
