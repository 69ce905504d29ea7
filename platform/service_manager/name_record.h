// The name record: which user held which name, kept in a file of the daemon's
// runtime directory so that a restarted daemon can keep each name for its
// former owner for a while (name_holds.h). A text file: a header line, one
// "UID<TAB>NAME" line per name (the name in UTF-8; a valid name holds no tab
// or line feed), and "end". Read back strictly: any fault makes the whole
// record ignored. Pure functions apart from the two file operations, which
// touch only the paths given; thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::manager {

// A record larger than this is not read; writing stops short of it.
inline constexpr size_t kMaxNameRecordBytes = 4 * 1024 * 1024;

struct RecordedName {
  std::u16string name;
  uid_t uid = 0;
  friend bool operator==(const RecordedName&, const RecordedName&) = default;
};

// The record's text for the names, at most maxBytes long. When they do not
// all fit, root's names come first, then those of the users holding fewest
// names, so one user's thousands of names cannot push out everyone else's;
// *leftOut counts the names that did not fit. The views are read only
// during the call.
std::string formatNameRecord(const std::vector<std::pair<uid_t, std::u16string_view>>& names,
                             size_t maxBytes, size_t* leftOut);

// Parses a whole record; false with *error set to one line saying what is
// wrong (and on which line). Each name must pass wire::isValidServiceName,
// appear once and be valid UTF-8; uids are plain decimal numbers below 2^32-1.
bool parseNameRecord(std::string_view text, std::vector<RecordedName>* names, std::string* error);

enum class RecordRead { kAbsent, kRead, kIgnored };

// Reads the record at path: kAbsent when there is no file; kIgnored, with
// *error set, when it is a symbolic link or not a regular file, owned by
// another user than the daemon's own or root, writable by its group or by
// others, larger than kMaxNameRecordBytes, or malformed.
RecordRead readNameRecordFile(const std::string& path, std::vector<RecordedName>* names,
                              std::string* error);

// Replaces the file at path with contents at once: written to a new file of
// the same directory (created exclusively, never through a link, mode 0644)
// that is then renamed over it. False with *error set; nothing is left behind.
bool writeNameRecordFile(const std::string& path, std::string_view contents, std::string* error);

}  // namespace quorvel::manager
