/*
 * Decides whether a policy file could be changed by anyone but root and the daemon's user. The
 * caller's stat of the file is checked first, then every directory from its parent up to "/", once
 * above the path as named and once above the path with links resolved. Each entry must be owned by
 * root or the daemon's uid and not writable by group or others, unless it is a sticky directory;
 * the first failure stops the checks and fills *error.
 */
#include "service_manager/policy_file_trust.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace quorvel::manager {
namespace {

std::string octal(mode_t mode) {
  char text[8];
  // Masking with 07777 drops the file type, so 0100664 prints as 0664 and text always has room.
  std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool trustedOwner(uid_t owner, uid_t daemonUid) { return owner == 0 || owner == daemonUid; }

// Why the entry may be changed by someone else, or empty when it may not.
std::string doubt(const struct stat& entry, uid_t daemonUid) {
  if (!trustedOwner(entry.st_uid, daemonUid)) {
    return "owned by uid " + std::to_string(entry.st_uid) + ", not root or the daemon's user";
  }
  // A directory at 01777 passes; one at 0777, or a sticky regular file, counts as writable by
  // others.
  const bool sharedDirectory = S_ISDIR(entry.st_mode) && (entry.st_mode & S_ISVTX) != 0;
  if ((entry.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sharedDirectory) {
    return "writable by others (mode " + octal(entry.st_mode) + ")";
  }
  return {};
}

std::string resolved(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                         &std::free);
  return real ? std::string(real.get()) : std::string();
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Checks every directory from dir up to the root; false with *error.
bool directoriesTrusted(const std::string& path, std::string dir, uid_t daemonUid,
                        std::string* error) {
  // Resolving first gives an absolute real path, so the parentOf steps end at "/" and never at
  // ".".
  dir = resolved(dir);
  if (dir.empty()) {
    *error = path + ": cannot resolve its directory";
    return false;
  }
  for (;;) {
    struct stat entry {};
    if (::stat(dir.c_str(), &entry) != 0) {
      *error = path + ": cannot check directory " + dir;
      return false;
    }
    if (const std::string why = doubt(entry, daemonUid); !why.empty()) {
      *error = path + ": refused: directory " + dir + " is " + why;
      return false;
    }
    if (dir == "/") return true;
    dir = parentOf(dir);
  }
}

}  // namespace

bool policyFileIsTrusted(const std::string& path, const struct stat& file, uid_t daemonUid,
                         std::string* error) {
  if (const std::string why = doubt(file, daemonUid); !why.empty()) {
    *error = path + ": refused: " + why;
    return false;
  }
  const std::string real = resolved(path);
  if (real.empty()) {
    *error = path + ": cannot resolve it";
    return false;
  }
  return directoriesTrusted(path, parentOf(path), daemonUid, error) &&
         directoriesTrusted(path, parentOf(real), daemonUid, error);
}

}  // namespace quorvel::manager
