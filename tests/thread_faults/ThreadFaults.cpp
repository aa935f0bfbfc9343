// Preloaded into a process by tests: pthread_create fails with EAGAIN, as
// it does when the user's process limit is reached, for the threads the file
// named by VEXA_TEST_THREAD_FAULTS selects. Each line of the file is
//
//     <text> [<count>]
//
// and fails thread starts made by a thread whose name contains <text>: the
// next <count> of them, or all of them while the line stays when no count
// is given. The file is read at every start, so a test arms and ends the
// failures by writing and removing it; counts start again whenever its text
// changes. Without the variable or the file, every start goes through.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

#include <string>
#include <vector>

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;
// The file's text when the counts below were started, and the starts each
// line has failed since.
std::string* gSeenText = nullptr;
std::vector<long>* gFailed = nullptr;

std::string readControl() {
    const char* path = getenv("VEXA_TEST_THREAD_FAULTS");
    if (path == nullptr || *path == '\0') {
        return std::string();
    }
    FILE* file = fopen(path, "re");
    if (file == nullptr) {
        return std::string();
    }
    std::string text;
    char buffer[512];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0) {
        text.append(buffer, got);
    }
    fclose(file);
    return text;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Whether the calling thread's next start fails, counting it when it does.
bool failThisStart() {
    const std::string text = readControl();
    if (text.empty()) {
        return false;
    }
    char name[32] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    const std::vector<std::string> lines = splitLines(text);
    bool fail = false;
    pthread_mutex_lock(&gMutex);
    if (gSeenText == nullptr) {
        gSeenText = new std::string();
        gFailed = new std::vector<long>();
    }
    if (*gSeenText != text) {
        *gSeenText = text;
        gFailed->assign(lines.size(), 0);
    }
    for (size_t i = 0; i < lines.size() && !fail; ++i) {
        char match[64] = {};
        long count = -1;
        if (sscanf(lines[i].c_str(), "%63s %ld", match, &count) < 1 || strstr(name, match) == nullptr) {
            continue;
        }
        if (count < 0 || (*gFailed)[i] < count) {
            ++(*gFailed)[i];
            fail = true;
        }
    }
    pthread_mutex_unlock(&gMutex);
    return fail;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    static const CreateFn real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (real == nullptr) {
        return EAGAIN;
    }
    if (failThisStart()) {
        return EAGAIN;
    }
    return real(thread, attr, start, arg);
}
