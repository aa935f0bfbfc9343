/*
 * Tells whether a path names an existing regular file that this process may execute.
 */
#include "KindlerStarter.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vexa {

bool KindlerStarter::isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace vexa
