/*
 * Writes and reads the name record. Formatting ranks names so root's come first and users with
 * fewer names come next, and fills lines until the size cap. Parsing walks the text line by line
 * and refuses the whole record at the first fault. Reading opens the file without following links
 * or blocking, checks what it opened, and reads at most one byte past the cap before parsing.
 * Writing fills a new, exclusively created file and renames it over the path.
 */
#include "service_manager/name_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/unique_fd.h"
#include "quorvel/utils/unicode.h"
#include "wire/wire_format.h"

namespace quorvel::manager {
namespace {

// The version is part of the header, so parsing refuses a record that does not begin with exactly
// this text.
constexpr std::string_view kHeader = "quorvel-name-record 1\n";
constexpr std::string_view kTrailer = "end\n";
// Ten digits hold every uid; (uid_t)-1 stands for "nobody" and is never an owner.
constexpr size_t kMaxUidDigits = 10;
constexpr uint64_t kMaxUid = 0xFFFFFFFEu;
// Attempts at a fresh temporary name before giving up on writing.
constexpr int kTemporaryAttempts = 8;

std::optional<uid_t> readUid(std::string_view text) {
  // Refuses empty text, more than ten characters, and leading zeros ("007"); a lone "0" is
  // allowed.
  if (text.empty() || text.size() > kMaxUidDigits || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    // At most ten digits stay below 10^10, so the 64-bit value cannot overflow before the range
    // check.
    value = value * 10 + static_cast<uint64_t>(digit - '0');
  }
  // This refuses 4294967295, which fits in ten digits.
  if (value > kMaxUid) return std::nullopt;
  return static_cast<uid_t>(value);
}

// The name in a line, or nothing when its bytes are not the exact UTF-8 form
// of a valid name (decoding would silently replace bad sequences).
std::optional<std::u16string> readName(std::string_view text) {
  std::u16string name = decodeUtf8(text.data(), text.size());
  std::string again;
  appendUtf16AsUtf8(name.data(), name.size(), &again);
  // Re-encoding must give back the very same bytes, and the name must also pass the service-name
  // check.
  if (again != text || !wire::isValidServiceName(name)) return std::nullopt;
  return name;
}

// This is the inverse of one parsed line: decimal uid, tab, name in UTF-8, newline.
std::string lineOf(std::u16string_view name, uid_t uid) {
  std::string line = std::to_string(uid);
  line += '\t';
  appendUtf16AsUtf8(name.data(), name.size(), &line);
  line += '\n';
  return line;
}

std::string failure(const char* what, const std::string& path) {
  // It reads errno when called, so callers use it before unlink() or anything else that could
  // change errno.
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::string formatNameRecord(const std::vector<std::pair<uid_t, std::u16string_view>>& names,
                             size_t maxBytes, size_t* leftOut) {
  std::unordered_map<uid_t, size_t> perUid;
  for (const auto& [uid, name] : names) ++perUid[uid];
  std::vector<std::pair<uid_t, std::u16string_view>> order = names;
  // Ranks sort ascending, so uid 0, where uid != 0 is false, sorts first. Then come users with
  // fewer names, and the uid keeps each user's names together. Example: settings for 0 ranks
  // (false,1,0), 1001 ranks (true,1,1001), and 1000 ranks (true,2,1000).
  const auto rank = [&](uid_t uid) { return std::make_tuple(uid != 0, perUid[uid], uid); };
  // A stable sort keeps each user's names in the order given.
  std::stable_sort(order.begin(), order.end(),
                   [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
  std::string text(kHeader);
  *leftOut = 0;
  for (const auto& [uid, name] : order) {
    std::string line = lineOf(name, uid);
    // Room is kept for the trailer. Once one line does not fit, every later line is left out too,
    // so a shorter, lower-ranked name cannot take the room of a higher-ranked one.
    if (*leftOut != 0 || text.size() + line.size() + kTrailer.size() > maxBytes) {
      ++*leftOut;
      continue;
    }
    text += line;
  }
  text += kTrailer;
  return text;
}

bool parseNameRecord(std::string_view text, std::vector<RecordedName>* names, std::string* error) {
  // It starts from an empty list; entries pushed before a fault are not removed.
  names->clear();
  if (!text.starts_with(kHeader)) {
    *error = "not a name record (no header)";
    return false;
  }
  text.remove_prefix(kHeader.size());
  std::set<std::u16string> seen;
  for (size_t lineNumber = 2;; ++lineNumber) {
    const size_t end = text.find('\n');
    // A line without its line feed, including a final "end" with none, counts as truncated.
    if (end == std::string_view::npos) {
      *error = "truncated at line " + std::to_string(lineNumber);
      return false;
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line == "end") {
      // "end" must be the last byte of the text.
      if (text.empty()) return true;
      *error = "text after the end, line " + std::to_string(lineNumber + 1);
      return false;
    }
    const size_t tab = line.find('\t');
    // A line with no tab and a line whose uid text is refused both report no uid. Only a good uid
    // leads to reading the name.
    const std::optional<uid_t> uid =
        tab == std::string_view::npos ? std::nullopt : readUid(line.substr(0, tab));
    // The name is everything after the first tab, so a second tab becomes part of it and the name
    // check refuses it.
    const std::optional<std::u16string> name = uid ? readName(line.substr(tab + 1)) : std::nullopt;
    if (!name) {
      *error =
          std::string(uid ? "invalid name" : "no uid") + " at line " + std::to_string(lineNumber);
      return false;
    }
    // A name may appear only once, whatever uid it is recorded for.
    if (!seen.insert(*name).second) {
      *error = "name repeated at line " + std::to_string(lineNumber);
      return false;
    }
    names->push_back({*name, *uid});
  }
}

RecordRead readNameRecordFile(const std::string& path, std::vector<RecordedName>* names,
                              std::string* error) {
  names->clear();
  // Non-blocking, so that a FIFO put in its place cannot hold up the start.
  const UniqueFd file(retryOnInterrupt(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!file.valid()) {
    // No file at all is the one failure that is not an error.
    if (errno == ENOENT) return RecordRead::kAbsent;
    *error = errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno);
    return RecordRead::kIgnored;
  }
  struct stat status {};
  // The checks use fstat on the open descriptor, so they apply to the file actually read.
  if (::fstat(file.get(), &status) != 0) {
    *error = std::strerror(errno);
    return RecordRead::kIgnored;
  }
  std::string fault;
  if (!S_ISREG(status.st_mode)) {
    fault = "not a regular file";
  } else if (status.st_uid != ::geteuid() && status.st_uid != 0) {
    fault = "owned by uid " + std::to_string(status.st_uid);
  } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fault = "writable by others than its owner";
  } else if (static_cast<uint64_t>(status.st_size) > kMaxNameRecordBytes) {
    fault = "larger than " + std::to_string(kMaxNameRecordBytes) + " bytes";
  }
  if (!fault.empty()) {
    *error = std::move(fault);
    return RecordRead::kIgnored;
  }
  // One byte beyond the cap shows a file that grew since fstat().
  std::string text(kMaxNameRecordBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t count =
        retryOnInterrupt([&] { return ::read(file.get(), text.data() + got, text.size() - got); });
    if (count < 0) {
      *error = std::strerror(errno);
      return RecordRead::kIgnored;
    }
    // End of file; any partial reads before it are added up.
    if (count == 0) break;
    got += static_cast<size_t>(count);
  }
  if (got > kMaxNameRecordBytes) {
    *error = "larger than " + std::to_string(kMaxNameRecordBytes) + " bytes";
    return RecordRead::kIgnored;
  }
  // The buffer is cut to the bytes read, so the parse does not see the zero padding.
  text.resize(got);
  return parseNameRecord(text, names, error) ? RecordRead::kRead : RecordRead::kIgnored;
}

bool writeNameRecordFile(const std::string& path, std::string_view contents, std::string* error) {
  // The pid and a counter that grows on every call make each temporary name new. O_EXCL refuses
  // one that already exists.
  static unsigned counter = 0;
  std::string temporary;
  UniqueFd file;
  for (int attempt = 0; attempt < kTemporaryAttempts && !file.valid(); ++attempt) {
    temporary = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    file.reset(retryOnInterrupt([&] {
      return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }));
    // Only an existing name is worth another attempt; any other error stops at once, and at most 8
    // names are tried.
    if (!file.valid() && errno != EEXIST) break;
  }
  if (!file.valid()) {
    *error = failure("cannot create", temporary);
    return false;
  }
  size_t written = 0;
  while (written < contents.size()) {
    const ssize_t count = retryOnInterrupt(
        [&] { return ::write(file.get(), contents.data() + written, contents.size() - written); });
    if (count <= 0) {
      // A write of zero bytes sets no errno, so ENOSPC is set to give the message a reason.
      if (count == 0) errno = ENOSPC;
      *error = failure("cannot write", temporary);
      ::unlink(temporary.c_str());
      return false;
    }
    written += static_cast<size_t>(count);
  }
  // The record lives in /run, which a crash of the machine empties anyway:
  // no fsync, the rename alone makes the replacement atomic.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = failure("cannot replace", path);
    ::unlink(temporary.c_str());
    return false;
  }
  // On every failure after creation, the temporary file has already been unlinked.
  return true;
}

}  // namespace quorvel::manager
