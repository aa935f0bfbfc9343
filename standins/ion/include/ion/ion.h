/* Stand-in for the ION memory allocator library (libion.so.0).
 *
 * Buffers live in anonymous memory files (memfd), so a shareable descriptor
 * passed to another process over a Unix socket maps the same pages there.
 * Handles are small positive integers, private to the process and to the ION
 * descriptor that made them. All calls are thread-safe.
 *
 * Results: 0 (or a descriptor for ion_open) on success; a negative errno value
 * on failure, with errno set to the same (positive) value.
 *
 * Fault injection for tests: when one of these environment variables is "1"
 * at the time of the call, that call fails:
 *   VEXA_ION_STANDIN_FAIL_OPEN      ion_open       (ENODEV)
 *   VEXA_ION_STANDIN_FAIL_ALLOC     ion_alloc_only (ENOMEM)
 *   VEXA_ION_STANDIN_FAIL_SHARE     ion_share      (EIO)
 *   VEXA_ION_STANDIN_FAIL_IMPORT    ion_import     (EINVAL)
 *   VEXA_ION_STANDIN_FAIL_GET_INFO  ion_get_info   (EIO)
 */
#ifndef VEXA_STANDIN_ION_H
#define VEXA_STANDIN_ION_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the allocator; returns its descriptor (close-on-exec) or -errno. */
int ion_open(void);
/* Frees every handle made on ionFd and closes it. */
int ion_close(int ionFd);

/* Allocates len bytes (len > 0; align and heapMask are accepted and only
 * recorded) and returns a handle. The two 64-bit outputs are set to 0 when
 * not null. */
int ion_alloc_only(int ionFd, size_t len, size_t align, unsigned int heapMask, unsigned int flags, int* handle,
                   uint64_t* reserved0, uint64_t* reserved1);
/* Returns in *shareFd a new close-on-exec descriptor of the buffer; the caller
 * owns it, and it stays valid after ion_free. */
int ion_share(int ionFd, int handle, int* shareFd);
/* Makes a handle for a buffer shared by another process (or this one). The
 * library keeps its own duplicate of sharedFd; the caller keeps sharedFd. */
int ion_import(int ionFd, int sharedFd, int* handle);
/* Length of the buffer in *length; heap mask and flags it was made with in
 * the other two outputs (0 for an imported buffer). Outputs may be null. */
int ion_get_info(int ionFd, int handle, unsigned int* heapMask, unsigned int* flags, size_t* length);
/* Releases a handle. */
int ion_free(int ionFd, int handle);

/* Test hook: the number of handles currently live in this process. */
int ion_standin_live_handles(void);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_STANDIN_ION_H */
