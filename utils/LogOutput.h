// Where the logger's lines go: standard output, written so that a reader
// that has stopped reading never holds up the writer.
#pragma once

#include <string>

struct stat;

namespace vexa {

// Standard output as the logger writes it. A pipe or socket is written
// without waiting: a line it cannot take at once is dropped whole (a line
// longer than the pipe's atomic size may be cut) rather than waited for,
// because a full pipe nobody reads would otherwise stop every thread that
// logs. Other outputs (a file, a terminal) go through stdio and are flushed
// per line, as before.
//
// The non-blocking writes use a file description of their own, opened anew
// on the same pipe, so the O_NONBLOCK flag is never set on the description
// this process shares with its parent and children.
//
// Not thread-safe: the logger calls it under its output lock.
class LogOutput {
public:
    // Opens the pipe's own description at once when standard output is a
    // pipe, so that it is there from the start rather than from a first line.
    LogOutput();
    ~LogOutput();
    LogOutput(const LogOutput&) = delete;
    LogOutput& operator=(const LogOutput&) = delete;

    // True when `line` was written whole; false when it was dropped or cut.
    bool write(const std::string& line);

    // True when standard output is a terminal now: only there do colour
    // codes belong.
    bool isTerminal() const;

private:
    // Opens our own description of the pipe `st` describes, unless the one
    // we hold is of that pipe already.
    void followPipe(const struct stat& st);

    // The pipe at descriptor 1 that `pipeFd_` was opened on.
    unsigned long pipeDevice_ = 0;
    unsigned long pipeInode_ = 0;
    // Our own non-blocking description of that pipe; -1 when none.
    int pipeFd_ = -1;
};

}  // namespace vexa
