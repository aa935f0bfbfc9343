// Keeps what clients lend the service out of reach of the user it runs as.
#pragma once

namespace vexa {

// Makes this process non-dumpable: its memory, descriptors and environment
// under /proc (and ptrace) are closed to every user but root, its own user
// included. Any member of the group may have started the service and owns
// it; the tensors of the others must stay theirs. Programs it starts later
// (the kindler) are dumpable again after their exec. Also keeps the process
// from writing a core file. True when done; false, with an "Error: " line,
// when the system refused. Call before the first client is accepted.
bool closeProcessToItsUser();

}  // namespace vexa
