// Thread and process identity helpers; the Linux half lives in
// platform/linux/ThreadUtilsLinux.cpp.
#pragma once

#include <cstdint>
#include <string>

// Static helper group; every function is thread-safe.
class ThreadUtils {
public:
    // Gives the calling thread its system name; the kernel keeps the first
    // 15 characters. A null name is ignored.
    static void setName(const std::string& name);
    static void setName(const char* name);
    // The calling thread's system name; "" when it cannot be read.
    static std::string getName();

    // Appends "[NN] threadId=<tid> threadName=<name>" to this process's
    // record file (getThreadInfoPath()), never to the working directory, where
    // a file of that name may be the user's. The first record of the process
    // creates the file anew, without writing through whatever was planted at
    // the path. Records of concurrent threads never mix; failures are
    // ignored, the record number still advances.
    static void saveThreadInfo(const std::string& name);
    // "<dir>/thread.info.<pid>", <dir> being $TMPDIR (when an absolute path)
    // as it was at the process's first record, "/tmp" otherwise.
    static std::string getThreadInfoPath();

    // Kernel thread id of the calling thread (gettid).
    static long getThreadId();
    // Id of this process (getpid).
    static unsigned getProcessId();
    // Processor time-stamp counter.
    static uint64_t getRdtsc();
    // Host name, at most 127 characters; "" when it cannot be read.
    static std::string getHostname();
};
