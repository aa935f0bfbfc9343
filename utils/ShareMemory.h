// A POSIX shared-memory mapping.
//
// The client library creates segments without a name (a label stands in for
// one in log lines) and passes their descriptors to the service, which never
// opens them by name. No lock: one object belongs to one buffer. Failures
// return null/false and log one "Error: " line.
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
    // for a name that is taken, ENOSPC when /dev/shm has no room for it).
    void* createExclusive(const char* name, unsigned long size, unsigned mode);

    // Creates a segment that never has a name: an unnamed file in /dev/shm
    // (so it counts against /dev/shm's size like a named one), which no one
    // can link into the file system and which goes with its last descriptor
    // and mapping, even when the process is killed at any moment. The
    // segment gets exactly `mode`, is sized with its pages reserved and
    // mapped; `label` is kept as getName() for log lines. The address, or
    // null with errno set (ENOSPC when /dev/shm has no room for it), after
    // one "Error: " line.
    void* createUnnamed(const char* label, unsigned long size, unsigned mode);

    // Maps an existing segment of at least size bytes read-write shared; not
    // the owner. Only names accepted by isOpenableName are opened. The
    // address or null.
    void* open(const char* name, unsigned long size);

    // Common step: shm_open with flags (O_CREAT: size the segment and
    // reserve its pages, so that a full /dev/shm fails here with ENOSPC
    // rather than at the first write), map it.
    // Without O_CREAT the segment must be a regular file of at least size
    // bytes. With O_EXCL the new segment's mode is set to exactly `mode`.
    // The segment's descriptor stays open (getDescriptor) until reset, so it
    // can be passed to the service; it is never 0.
    bool open(const char* name, unsigned long size, int flags, unsigned mode = 0666);

    // Removes the segment's name now, when owner; the mapping and the
    // descriptor stay, getName keeps the name as a label, and this object
    // owns no name any more. The segment itself goes when its last
    // descriptor and mapping in any process go, so a killed process leaves
    // nothing behind. False, after one line, when the name stays (errno set).
    bool removeName();

    // Unmaps, closes the descriptor, removes the name when owner (a name
    // someone already removed is no failure), and empties the object.
    void reset();

    // Names a peer may ask us to open: they begin with "vexa_" and contain no
    // '/', so a request cannot reach another program's segment.
    static bool isOpenableName(const char* name);

    const char* getName() const { return m_name.c_str(); }
    unsigned long getSize() const { return m_size; }
    void* getAddress() const { return m_address; }
    // The segment's descriptor while mapped; -1 when empty.
    int getDescriptor() const { return m_fd; }
    bool isOwner() const { return m_owner; }

private:
    std::string m_name;
    unsigned long m_size = 0;
    void* m_address = nullptr;
    bool m_owner = false;
    int m_fd = -1;
};

}  // namespace vexa
