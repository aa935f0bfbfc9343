/*
 * Builds request messages from received frame bodies or copies. Infer requests are parsed onto a
 * protobuf Arena whose first block sits in the same allocation as the RequestArena object, sized
 * from the wire size by arenaBlockFor and rounded by makeArenaRequest. peekType reads just the
 * message type from the header so the choice is made before parsing. RequestMessageDelete frees
 * whichever kind it is given: it destroys an arena it owns, message and all, or deletes a heap
 * message.
 */
#include "protocol/src/RequestMessage.h"

#include <algorithm>
#include <new>

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "protocol/vexa_message.pb.h"

namespace vexa {

namespace {

using google::protobuf::internal::WireFormatLite;

// The arena's own records in its first block (block and thread headers).
constexpr size_t kArenaBookkeepingBytes = 256;
// Parsed parts take up to about eight times their serialized bytes (an
// infer request with three short names: 70 bytes on the wire).
constexpr size_t kPartsPerWireByte = 8;
// Caps both the wire bytes arenaBlockFor counts and the block makeArenaRequest allows.
constexpr size_t kMaxFirstBlockBytes = 4096;

// The message type in the request's header (field 1 of field 1), read
// without parsing the rest; -1 when the header does not say.
int peekType(const char* body, size_t size) {
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(body), static_cast<int>(size));
    // Scans top-level fields, skipping all but the header; any malformed field gives -1.
    for (uint32_t tag = input.ReadTag(); tag != 0; tag = input.ReadTag()) {
        if (tag != WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
            if (!WireFormatLite::SkipField(&input, tag)) {
                return -1;
            }
            continue;
        }
        uint32_t length = 0;
        if (!input.ReadVarint32(&length)) {
            return -1;
        }
        // Confines the inner scan to the header's bytes. The first header naming a type decides;
        // one without a type is popped past and later top-level fields are still searched.
        auto limit = input.PushLimit(static_cast<int>(length));
        for (uint32_t inner = input.ReadTag(); inner != 0; inner = input.ReadTag()) {
            uint32_t value = 0;
            if (inner == WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_VARINT)) {
                return input.ReadVarint32(&value) ? static_cast<int>(value) : -1;
            }
            if (!WireFormatLite::SkipField(&input, inner)) {
                return -1;
            }
        }
        input.PopLimit(limit);
    }
    return -1;
}

}  // namespace

// Holds a protobuf Arena in the same allocation as its first block. alignas makes sizeof a
// multiple of max_align_t's alignment, so the block that follows the object is aligned.
class RequestArena {
public:
    static RequestArena* create(size_t blockBytes) {
        void* memory = ::operator new(sizeof(RequestArena) + blockBytes);
        return new (memory) RequestArena(static_cast<char*>(memory) + sizeof(RequestArena), blockBytes);
    }
    static void destroy(RequestArena* arena) {
        // The arena's destructor destroys the messages on it; the first block is part of this
        // allocation and goes with operator delete.
        arena->~RequestArena();
        ::operator delete(arena);
    }

    RequestArena(const RequestArena&) = delete;
    RequestArena& operator=(const RequestArena&) = delete;

    google::protobuf::Arena* get() { return &arena_; }

private:
    // The first block follows the object in the same allocation.
    RequestArena(char* block, size_t blockBytes) : arena_(options(block, blockBytes)) {}
    ~RequestArena() = default;

    static google::protobuf::ArenaOptions options(char* block, size_t blockBytes) {
        google::protobuf::ArenaOptions options;
        options.initial_block = block;
        options.initial_block_size = blockBytes;
        return options;
    }

    alignas(std::max_align_t) google::protobuf::Arena arena_;
};

void RequestMessageDelete::operator()(VexaMsgReqBase* message) const {
    // A message without an arena is deleted; one on an arena this deleter owns goes with that
    // arena; one on an arena this deleter does not own (arena_ null) is left to that arena.
    if (message->GetArena() == nullptr) {
        delete message;
    } else if (arena_ != nullptr) {
        // Its arena is its own (makeArenaRequest): the message and its parts
        // go with it.
        RequestArena::destroy(arena_);
    }
}

RequestMessagePtr makeArenaRequest(size_t firstBlockBytes) {
    // Cut to 4096, then rounded up to max_align_t's alignment; with an alignment of 16, 817
    // becomes 832 and 5000 becomes 4096.
    size_t block = (std::min(firstBlockBytes, kMaxFirstBlockBytes) + alignof(std::max_align_t) - 1) &
                   ~(alignof(std::max_align_t) - 1);
    RequestArena* arena = RequestArena::create(block);
    VexaMsgReqBase* message = nullptr;
    try {
        message = google::protobuf::Arena::CreateMessage<VexaMsgReqBase>(arena->get());
    } catch (...) {
        RequestArena::destroy(arena);
        throw;
    }
    return RequestMessagePtr(message, RequestMessageDelete(arena));
}

size_t arenaBlockFor(size_t wireBytes) {
    // A 70-byte infer request gets 256 + 560 = 816 bytes; from 480 wire bytes on, the result
    // reaches the 4096 that makeArenaRequest allows.
    return kArenaBookkeepingBytes + kPartsPerWireByte * std::min(wireBytes, kMaxFirstBlockBytes);
}

RequestMessagePtr copyRequest(const VexaMsgReqBase* source) {
    if (source == nullptr) {
        // A null source gets the bookkeeping bytes alone.
        return makeArenaRequest(arenaBlockFor(0));
    }
    RequestMessagePtr copy = makeArenaRequest(arenaBlockFor(source->ByteSizeLong()));
    copy->CopyFrom(*source);
    return copy;
}

RequestMessagePtr parseRequest(const char* body, size_t size) {
    RequestMessagePtr message;
    // Only infer requests go on an arena; every other type is a plain heap message.
    if (peekType(body, size) == VEXA_MESSAGE_INFER_TASK_REQ) {
        message = makeArenaRequest(arenaBlockFor(size));
    } else {
        message.reset(new VexaMsgReqBase);
    }
    if (!message->ParseFromArray(body, static_cast<int>(size))) {
        // The half-parsed message is freed by its deleter as the pointer goes out of scope.
        return nullptr;
    }
    return message;
}

}  // namespace vexa
