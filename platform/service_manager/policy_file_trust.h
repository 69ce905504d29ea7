// Whether a policy file may be believed: the daemon takes its rules only from
// a file that nobody but root and the daemon's own user can change. The file
// (after symbolic links) must be owned by one of them and writable by no one
// else, and so must every directory above it and above the path as named,
// except that a directory with the sticky bit (/tmp) may be writable by all,
// since others cannot rename or remove what it holds. Pure apart from the
// stat calls; thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace quorvel::manager {

// file is the opened file's fstat; true when it and the directories may be
// trusted, else false with *error as "PATH: reason".
[[nodiscard]] bool policyFileIsTrusted(const std::string& path, const struct stat& file,
                                       uid_t daemonUid, std::string* error);

}  // namespace quorvel::manager
