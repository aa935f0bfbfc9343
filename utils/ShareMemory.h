// A named POSIX shared-memory mapping.
//
// The client library creates segments (and owns their names); the service
// opens them by name and never removes them. No lock: one object belongs to
// one buffer. Failures return null/false and log one "Error: " line.
#pragma once

#include <string>

namespace vexa {

class ShareMemory {
public:
    ShareMemory() = default;
    ~ShareMemory() { reset(); }

    ShareMemory(const ShareMemory&) = delete;
    ShareMemory& operator=(const ShareMemory&) = delete;

    // Creates the segment (or opens an existing one), sets its size to size,
    // maps it read-write shared and becomes its owner. The address or null; a
    // failure removes the name it was creating.
    void* create(const char* name, unsigned long size);
    // Creates a new segment only: a name that already exists is refused, so
    // a segment someone else made is never taken over. The segment gets
    // exactly `mode` (the umask does not narrow it), is sized and mapped,
    // and this object owns it. The address, or null with errno set (EEXIST
    // for a name that is taken).
    void* createExclusive(const char* name, unsigned long size, unsigned mode);

    // Maps an existing segment of at least size bytes read-write shared; not
    // the owner. Only names accepted by isOpenableName are opened (these come
    // from peers). The address or null. The segment's descriptor stays open
    // (getDescriptor) until reset: its owner may shrink the segment at any
    // time, so its data is moved through the descriptor, not the mapping.
    void* open(const char* name, unsigned long size);
    // The same, and only a segment owned by the user `ownerUid`: a peer can
    // have us map its own segments only.
    void* openOwnedBy(const char* name, unsigned long size, unsigned ownerUid);

    // Opens an existing segment with the checks of open (and, when
    // `ownerUid` is not negative, of openOwnedBy) but maps nothing: only its
    // descriptor is kept (getDescriptor), for data moved through it. False
    // on a refusal or failure.
    bool openUnmapped(const char* name, unsigned long size, long ownerUid);

    // Common step: shm_open with flags (O_CREAT: size the segment), map it.
    // Without O_CREAT the segment must be a regular file of at least size
    // bytes, and its descriptor is kept. With O_EXCL the new segment's mode is
    // set to exactly `mode`.
    bool open(const char* name, unsigned long size, int flags, unsigned mode = 0666);

    // Unmaps (when mapped), closes a kept descriptor, removes the name when
    // owner, and empties the object.
    void reset();

    // Names a peer may ask us to open: they begin with "vexa_" and contain no
    // '/', so a request cannot reach another program's segment.
    static bool isOpenableName(const char* name);

    const char* getName() const { return m_name.c_str(); }
    unsigned long getSize() const { return m_size; }
    void* getAddress() const { return m_address; }
    // The kept descriptor of an opened segment; -1 for a created one or none.
    int getDescriptor() const { return m_fd; }
    bool isOwner() const { return m_owner; }

private:
    std::string m_name;
    unsigned long m_size = 0;
    void* m_address = nullptr;
    bool m_owner = false;
    int m_fd = -1;
    // Set by openOwnedBy for the one open it makes; -1 for no check.
    long m_requiredUid = -1;
    // Cleared by openUnmapped for the one open it makes.
    bool m_mapOnOpen = true;
};

}  // namespace vexa
