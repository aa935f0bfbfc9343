// File and path helpers. The Linux half (anything that opens, stats or
// changes a file) lives in platform/linux/FileHelperLinux.cpp.
#pragma once

#include <string>

// Static helper group. Every function is stateless and safe to call from any
// thread. Failures are reported by the result and, where noted, one log line.
class FileHelper {
public:
    // True when the path's status can be read (any kind of entry). A dangling
    // symbolic link is false. A null or empty path is false.
    static bool exist(const char* path);
    static bool exist(const std::string& path);
    // True when `path` names a regular file this process may execute.
    static bool isExecutableFile(const std::string& path);

    // Reads the whole file into a buffer from malloc; the caller frees it with
    // free(). Stores the length through `size` on success only. Returns null
    // on failure with one error line ("failed to open file %s", "failed to
    // malloc buffer with %d bytes", "failed to read file %s with %d bytes").
    // Only regular files are read. errno tells why a read failed (EISDIR
    // for a directory, EINVAL for another file that is not a regular one).
    // An empty path (string form) or a null `size` returns null without
    // reading.
    static char* readFile(const char* path, unsigned long* size);
    static char* readFile(const std::string& path, unsigned long* size);

    // The process's temporary directory (TMPDIR, TMP, TEMP, TEMPDIR, else
    // "/tmp"), canonical. Throws boost::filesystem::filesystem_error when it
    // does not exist or is not a directory.
    static std::string getTempDirectoryPath();

    // The last path component, extension included ("a/b/c.txt" -> "c.txt").
    static std::string getFileName(std::string path);

    // The value of HOME, null when it is not set. Points into the environment.
    static const char* getHome();

    // Access attributes. Every change is made on a descriptor opened without
    // following a symbolic link, so a link planted at `path` is refused and
    // its target is never changed. Regular files with more than one link are
    // refused too (a hard link could reach a file outside the shared
    // directory). Sockets are accepted (the socket layer's files).
    //
    // Sets the group (unless empty) and then the mode. False with an
    // "Error: " line when either step fails; one info line on success.
    static bool updateAccessAttribute(const char* path, const std::string& group, const std::string& user, int mode);
    // The same on a descriptor the caller holds open; `path` is for the log
    // only. A regular file only.
    static bool updateAccessAttribute(int fd, const char* path, const std::string& group, const std::string& user,
                                      int mode);
    // Changes the group only (`user` is not used). Null path: false, errno
    // EINVAL. Missing file: "Error: file %s doesn't exist.", false. Null
    // group: no change, true. Unknown group: "Error: Cannot get group id of
    // group: %s\n", false.
    static bool changeFileOwner(const char* path, const char* user, const char* group);
    // Null path: false, errno EINVAL. Missing file: "Error: file %s doesn't
    // exist.", false. Negative mode: true without a change.
    static bool changeFileMode(const char* path, int mode);

    // Files in shared directories (such as the temporary directory).
    //
    // Creates `path` as a new regular file with `mode` (reduced by the
    // umask); false with an "Error: " line when anything is already there,
    // including a symbolic link.
    static bool createNewFile(const std::string& path, int mode);
    // Appends `text` to an existing regular file, never through a symbolic
    // link. Returns the number of bytes written (less than the text's length
    // when a write failed), or -1 when the file does not open; no log (callers
    // keep what was not written and retry later).
    static long appendToFile(const std::string& path, const std::string& text);

    // Descriptors passed with requests read 0 as "none": a descriptor that
    // landed on 0 (standard input closed) is moved up and the 0 closed. The
    // descriptor (close-on-exec when moved), or -1 when it cannot move;
    // negative input comes back unchanged.
    static int moveOffZero(int fd);
};
