// A received request message whose parts share one allocation.
#pragma once

#include <cstddef>
#include <memory>

namespace vexa {

class VexaMsgReqBase;
class RequestArena;

// Frees a request message. A message made by makeArenaRequest() lives with
// its parts (sub-messages, strings) on an arena of its own, freed with it; a
// plain heap message (converted from std::unique_ptr) is deleted as usual.
struct RequestMessageDelete {
    RequestMessageDelete() = default;
    RequestMessageDelete(std::default_delete<VexaMsgReqBase>) {}
    explicit RequestMessageDelete(RequestArena* arena) : arena_(arena) {}
    void operator()(VexaMsgReqBase* message) const;

private:
    // Set by makeArenaRequest() only; checked against the message itself, so a
    // heap message given to reset() later is never mistaken for it.
    RequestArena* arena_ = nullptr;
};

using RequestMessagePtr = std::unique_ptr<VexaMsgReqBase, RequestMessageDelete>;

// An empty request on an arena whose first block, of `firstBlockBytes`
// (bounded to a few KiB), comes in the same allocation: parsing or copying a
// request that fits costs that one allocation (texts longer than a string's
// inline room allocate their characters). Parts added later, from any
// thread, take further blocks. Throws std::bad_alloc.
RequestMessagePtr makeArenaRequest(size_t firstBlockBytes);

// First block for a request whose serialized form has `wireBytes`: its
// parsed parts and the arena's own bookkeeping fit.
size_t arenaBlockFor(size_t wireBytes);

// A whole copy of `source` (an empty request for null) on an arena sized for
// it: one allocation. Throws std::bad_alloc.
RequestMessagePtr copyRequest(const VexaMsgReqBase* source);

// Parses a request frame's body: an infer request onto an arena sized for it
// (it is the one request type sent at a rate), any other as a plain heap
// message, whose memory follows its parts as they are. Null when the body
// does not parse.
RequestMessagePtr parseRequest(const char* body, size_t size);

}  // namespace vexa
