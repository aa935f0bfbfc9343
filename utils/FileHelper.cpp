/*
 * Portable part of FileHelper: the string overloads reject an empty path and otherwise pass it to
 * the C-string forms, while the temporary directory, file name and HOME lookups come from
 * Boost.Filesystem and the environment.
 */
#include "utils/FileHelper.h"

#include <boost/filesystem.hpp>
#include <cstdlib>

bool FileHelper::exist(const std::string& path) {
    return !path.empty() && exist(path.c_str());
}

char* FileHelper::readFile(const std::string& path, unsigned long* size) {
    if (path.empty()) {
        return nullptr;
    }
    return readFile(path.c_str(), size);
}

std::string FileHelper::getTempDirectoryPath() {
    // canonical resolves symbolic links into an absolute real path, and it throws when the
    // directory is missing.
    return boost::filesystem::canonical(boost::filesystem::temp_directory_path()).string();
}

std::string FileHelper::getFileName(std::string path) {
    return boost::filesystem::path(path).filename().string();
}

const char* FileHelper::getHome() {
    return std::getenv("HOME");
}
