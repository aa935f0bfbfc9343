// The service's own view of its clients, read over a bare connection of the
// test's own (no client library involved).
#pragma once

#include <string>
#include <vector>

namespace vexa_api_e2e {

// Connects to "/var/tmp/vexa_sockets/vexa_service.sock", registers as `observerName`,
// asks for the client part of the status (query type 8), unregisters and
// closes. The client names of the answer (the observer's own included);
// false when any step failed or took longer than `timeoutMs`.
bool queryClientNames(std::vector<std::string>* names, const std::string& observerName = "observer",
                      int timeoutMs = 10000);

}  // namespace vexa_api_e2e
