// Reading a graph file on behalf of a peer of the request socket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/PeerCredentials.h"

namespace vexa {

// Reads the graph file at `path` for `peer`: only a regular file of at most
// `maxBytes` that the peer's user may read (by the file's mode against the
// peer's user and groups; when the service may, the path is also opened with
// the peer's file-system ids, so directories the peer cannot search stop it
// too). Never blocks on a FIFO or device file. 0 with the bytes (malloc'ed,
// freed by the last holder), else -110 with an "Error: " line naming why.
int readPeerGraphFile(const std::string& path, const PeerCredentials& peer, uint64_t maxBytes,
                      std::shared_ptr<unsigned char>& bytes, uint64_t& size);

}  // namespace vexa
