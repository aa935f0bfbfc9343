/* memfd-backed stand-in for the ION allocator; see include/ion/ion.h. */
#define _GNU_SOURCE
#include "ion/ion.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* Handles run from 1 to MAX_HANDLES, and allocation and import fail with ENOMEM once every slot is
   in use. */
#define MAX_HANDLES 4096

struct ion_entry {
    int used;
    int ionFd;
    int memFd; /* the library's own descriptor of the buffer */
    size_t length;
    unsigned int heapMask;
    unsigned int flags;
};

/* A handle is its slot index plus one, so 0 never names a buffer. Every access to the table goes
   under g_lock. */
static struct ion_entry g_entries[MAX_HANDLES]; /* handle h lives at h - 1 */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

/* Reads the variable on each call, so a test can turn a failure on and off between calls. */
static int fail_requested(const char* name) {
    const char* value = getenv(name);
    return value != NULL && strcmp(value, "1") == 0;
}

/* Follows the library's result rule: errno holds the positive code, and the return value is its
   negation. */
static int fail_with(int error) {
    errno = error;
    return -error;
}

/* Caller holds g_lock. NULL when the handle does not belong to ionFd. */
static struct ion_entry* find_entry(int ionFd, int handle) {
    /* Rejects handles that are out of range, free, or made on another ionFd, so a handle works
       only with the ion descriptor that made it. */
    if (handle <= 0 || handle > MAX_HANDLES)
        return NULL;
    struct ion_entry* entry = &g_entries[handle - 1];
    if (!entry->used || entry->ionFd != ionFd)
        return NULL;
    return entry;
}

/* Takes ownership of memFd; returns the new handle or -ENOMEM. */
static int add_entry(int ionFd, int memFd, size_t length, unsigned int heapMask, unsigned int flags) {
    int handle = -ENOMEM;
    pthread_mutex_lock(&g_lock);
    /* Takes the lowest free slot, so freed handle numbers are reused; e.g. with handles 1 and 2
       live and 1 freed, the next allocation gets 1 again. */
    for (int i = 0; i < MAX_HANDLES; ++i) {
        if (!g_entries[i].used) {
            g_entries[i] = (struct ion_entry){1, ionFd, memFd, length, heapMask, flags};
            handle = i + 1;
            break;
        }
    }
    pthread_mutex_unlock(&g_lock);
    if (handle < 0) {
        close(memFd);
        errno = ENOMEM;
    }
    return handle;
}

/* The descriptor only stands for "the device is open"; it carries no state. */
int ion_open(void) {
    if (fail_requested("VEXA_ION_STANDIN_FAIL_OPEN"))
        return fail_with(ENODEV);
    /* The memfd only serves as a descriptor to return; no buffer data or table state is tied to
       its contents. */
    int fd = memfd_create("vexa_ion_device", MFD_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

int ion_close(int ionFd) {
    if (ionFd < 0)
        return fail_with(EBADF);
    pthread_mutex_lock(&g_lock);
    /* Frees only the entries made on this ionFd and closes the library's own descriptors;
       descriptors already given out by ion_share stay open. */
    for (int i = 0; i < MAX_HANDLES; ++i) {
        if (g_entries[i].used && g_entries[i].ionFd == ionFd) {
            close(g_entries[i].memFd);
            g_entries[i].used = 0;
        }
    }
    pthread_mutex_unlock(&g_lock);
    return close(ionFd) == 0 ? 0 : -errno;
}

int ion_alloc_only(int ionFd, size_t len, size_t align, unsigned int heapMask, unsigned int flags, int* handle,
                   uint64_t* reserved0, uint64_t* reserved1) {
    (void)align;
    if (ionFd < 0 || handle == NULL || len == 0)
        return fail_with(EINVAL);
    if (fail_requested("VEXA_ION_STANDIN_FAIL_ALLOC"))
        return fail_with(ENOMEM);
    int memFd = memfd_create("vexa_ion_buffer", MFD_CLOEXEC);
    if (memFd < 0)
        return -errno;
    /* Sizing the memfd to len is what gives the buffer its length. On failure the memfd is closed
       and the ftruncate errno is returned. */
    if (ftruncate(memFd, (off_t)len) != 0) {
        int error = errno;
        close(memFd);
        return fail_with(error);
    }
    int h = add_entry(ionFd, memFd, len, heapMask, flags);
    if (h < 0)
        return h;
    *handle = h;
    if (reserved0)
        *reserved0 = 0;
    if (reserved1)
        *reserved1 = 0;
    return 0;
}

int ion_share(int ionFd, int handle, int* shareFd) {
    if (shareFd == NULL)
        return fail_with(EINVAL);
    if (fail_requested("VEXA_ION_STANDIN_FAIL_SHARE"))
        return fail_with(EIO);
    pthread_mutex_lock(&g_lock);
    struct ion_entry* entry = find_entry(ionFd, handle);
    int fd = entry ? fcntl(entry->memFd, F_DUPFD_CLOEXEC, 0) : -1;
    /* The fcntl errno is taken while the lock is still held; an unknown handle gives EINVAL. */
    int error = entry ? errno : EINVAL;
    pthread_mutex_unlock(&g_lock);
    if (fd < 0)
        return fail_with(error);
    *shareFd = fd;
    return 0;
}

int ion_import(int ionFd, int sharedFd, int* handle) {
    if (ionFd < 0 || sharedFd < 0 || handle == NULL)
        return fail_with(EINVAL);
    if (fail_requested("VEXA_ION_STANDIN_FAIL_IMPORT"))
        return fail_with(EINVAL);
    struct stat st;
    if (fstat(sharedFd, &st) != 0)
        return -errno;
    /* Only regular files such as memfds are accepted. The recorded length is st_size at import
       time and is never refreshed. */
    if (!S_ISREG(st.st_mode))
        return fail_with(EINVAL);
    /* The library keeps its own duplicate, so the caller may close sharedFd afterwards without
       affecting the handle. */
    int memFd = fcntl(sharedFd, F_DUPFD_CLOEXEC, 0);
    if (memFd < 0)
        return -errno;
    int h = add_entry(ionFd, memFd, (size_t)st.st_size, 0, 0);
    if (h < 0)
        return h;
    *handle = h;
    return 0;
}

int ion_get_info(int ionFd, int handle, unsigned int* heapMask, unsigned int* flags, size_t* length) {
    if (fail_requested("VEXA_ION_STANDIN_FAIL_GET_INFO"))
        return fail_with(EIO);
    pthread_mutex_lock(&g_lock);
    struct ion_entry* entry = find_entry(ionFd, handle);
    /* The entry is copied under the lock, so the outputs can be written after unlocking without
       racing a concurrent ion_free. */
    struct ion_entry copy;
    if (entry)
        copy = *entry;
    pthread_mutex_unlock(&g_lock);
    if (entry == NULL)
        return fail_with(EINVAL);
    if (heapMask)
        *heapMask = copy.heapMask;
    if (flags)
        *flags = copy.flags;
    if (length)
        *length = copy.length;
    return 0;
}

/* Closes only the library's own descriptor; descriptors from ion_share, and the one passed to
   ion_import, remain the caller's. */
int ion_free(int ionFd, int handle) {
    pthread_mutex_lock(&g_lock);
    struct ion_entry* entry = find_entry(ionFd, handle);
    int memFd = -1;
    if (entry) {
        memFd = entry->memFd;
        entry->used = 0;
    }
    pthread_mutex_unlock(&g_lock);
    if (memFd < 0)
        return fail_with(EINVAL);
    close(memFd);
    return 0;
}

/* Each used flag is 0 or 1, so the sum is the number of live handles across all ion descriptors. */
int ion_standin_live_handles(void) {
    int count = 0;
    pthread_mutex_lock(&g_lock);
    for (int i = 0; i < MAX_HANDLES; ++i)
        count += g_entries[i].used;
    pthread_mutex_unlock(&g_lock);
    return count;
}
