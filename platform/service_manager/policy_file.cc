/*
 * Reads the daemon's policy file: it opens it without blocking, requires a regular file that
 * passes policyFileIsTrusted and fits kMaxPolicyFileBytes, and refuses nesting that is too deep
 * before the TOML parser sees the text. PolicyReader then walks the parsed tables into
 * PolicyRules, appending rules and reservations in file order. It stops at the first fault and
 * keeps one message of the form path:line: reason.
 */
#include "service_manager/policy_file.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/unique_fd.h"
#include "quorvel/utils/unicode.h"
#include "service_manager/daemon_log.h"
#include "service_manager/policy_file_trust.h"
#include "service_manager/policy_nesting.h"
#include "wire/wire_format.h"

namespace quorvel::manager {
namespace {

// The largest account record buffer tried; real ones need a few kilobytes.
constexpr size_t kMaxAccountBuffer = 1024 * 1024;

// Looks a user or group name up with getpwnam_r or getgrnam_r (lookup),
// growing the buffer while the record does not fit.
template <typename Record, typename Id, typename Lookup>
std::optional<Id> lookUpAccount(const std::string& name, Lookup lookup, Id Record::*field) {
  // Starts at 16 KiB and doubles on each ERANGE through 32, 64 and on up to 1 MiB; an ERANGE at
  // kMaxAccountBuffer is no longer retried and counts as not found.
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    Record record{};
    Record* found = nullptr;
    const int status = lookup(name.c_str(), &record, buffer.data(), buffer.size(), &found);
    if (status == ERANGE && buffer.size() < kMaxAccountBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // Any other nonzero status and a name with no entry both give nullopt, so a lookup error reads
    // as an unknown account.
    if (status != 0 || found == nullptr) return std::nullopt;
    return record.*field;
  }
}

std::optional<uid_t> uidOfUser(const std::string& name) {
  return lookUpAccount<passwd, uid_t>(name, ::getpwnam_r, &passwd::pw_uid);
}

std::optional<gid_t> gidOfGroup(const std::string& name) {
  return lookUpAccount<group, gid_t>(name, ::getgrnam_r, &group::gr_gid);
}

std::u16string utf16Of(std::string_view text) { return decodeUtf8(text.data(), text.size()); }

// Text from the file, quoted and escaped for a message.
std::string quoted(std::string_view text) { return quoteName(utf16Of(text)); }

// Kept in the same order as PolicyRule::actions, since a name's position here is its slot; that is
// why callOnly below sets only index 1, "call".
constexpr const char* kActionNames[kPolicyActionCount] = {"register", "call", "monitor", "replace"};

// The kind of account a users or groups list names.
struct AccountKind {
  const char* key;   // "users" or "groups"
  const char* noun;  // "user" or "group"
  const char* idNoun;
  std::optional<uint32_t> (*resolve)(const std::string&);
};

std::optional<uint32_t> resolveUser(const std::string& name) { return uidOfUser(name); }
std::optional<uint32_t> resolveGroup(const std::string& name) { return gidOfGroup(name); }

constexpr AccountKind kUsers{"users", "user", "uid", resolveUser};
constexpr AccountKind kGroups{"groups", "group", "gid", resolveGroup};

class PolicyReader {
 public:
  explicit PolicyReader(const std::string& path) : path_(path) {}

  bool read(const toml::table& root, PolicyRules* rules);
  const std::string& error() const { return error_; }

 private:
  bool fail(const toml::node& at, const std::string& reason) {
    return failAt(at.source().begin.line, reason);
  }
  // Each message starts with the path and line so the log points at the spot, and returning false
  // lets callers return it directly.
  bool failAt(size_t line, const std::string& reason) {
    error_ = path_ + ":" + std::to_string(line) + ": " + reason;
    return false;
  }

  bool readRule(const toml::table& table, PolicyRule* rule);
  bool readReservation(const toml::table& table, NameReservation* reservation);
  bool readEffect(const toml::node& node, bool* allow);
  bool readActions(const toml::node& node, std::array<bool, kPolicyActionCount>* actions);
  bool readAccount(const toml::node& node, const AccountKind& kind, uint32_t* id);
  bool readAccounts(const toml::node& node, const AccountKind& kind, std::vector<uint32_t>* ids);
  bool readNames(const toml::node& node, NamePatterns* names);
  bool readPattern(const toml::node& node, NamePatterns* names);
  bool readCodes(const toml::node& node, std::vector<uint32_t>* codes);
  // The node as a list with at least one entry, or null (the error set).
  const toml::array* entriesOf(const toml::node& node, const char* key);

  // Holds a reference, so the reader must not outlive the string given to its constructor.
  const std::string& path_;
  std::string error_;
};

bool PolicyReader::read(const toml::table& root, PolicyRules* rules) {
  // Only the top-level keys rule and reserve are accepted, each as an array of tables; any other
  // key, or a plain table or value under those names, fails at its own line.
  for (const auto& [key, node] : root) {
    const bool isRule = key.str() == "rule";
    if (!isRule && key.str() != "reserve") {
      return fail(node, "unknown key " + quoted(key.str()) +
                            " (a policy holds [[rule]] and [[reserve]] tables)");
    }
    const toml::array* tables = node.as_array();
    if (tables == nullptr || !tables->is_array_of_tables()) {
      return fail(node, std::string(isRule ? "rules are written [[rule]]"
                                           : "reservations are written [[reserve]]"));
    }
    for (const toml::node& entry : *tables) {
      // is_array_of_tables() was checked above, so as_table() cannot be null here.
      const toml::table& table = *entry.as_table();
      // An entry is appended before it is read, so a failure leaves a partial entry behind;
      // parsePolicyText throws away that whole set.
      if (isRule ? !readRule(table, &rules->rules.emplace_back())
                 : !readReservation(table, &rules->reservations.emplace_back())) {
        return false;
      }
    }
  }
  return true;
}

bool PolicyReader::readRule(const toml::table& table, PolicyRule* rule) {
  // The table's first line, used by the missing-key messages below, which have no node to point
  // at.
  rule->line = table.source().begin.line;
  bool hasEffect = false;
  bool hasActions = false;
  // Kept so the codes check, made only after every key is read, can point at the codes entry
  // whatever order the keys came in.
  const toml::node* codes = nullptr;
  for (const auto& [key, node] : table) {
    const std::string_view name = key.str();
    bool ok = true;
    if (name == "effect") {
      hasEffect = true;
      ok = readEffect(node, &rule->allow);
    } else if (name == "actions") {
      hasActions = true;
      ok = readActions(node, &rule->actions);
    } else if (name == "users") {
      ok = readAccounts(node, kUsers, &rule->users);
    } else if (name == "groups") {
      ok = readAccounts(node, kGroups, &rule->groups);
    } else if (name == "names") {
      ok = readNames(node, &rule->names);
    } else if (name == "codes") {
      codes = &node;
      ok = readCodes(node, &rule->codes);
    } else {
      ok = fail(node, "unknown key " + quoted(name) + " in a rule");
    }
    if (!ok) return false;
  }
  if (!hasEffect) return failAt(rule->line, "a rule needs \"effect\"");
  if (!hasActions) return failAt(rule->line, "a rule needs \"actions\"");
  // Actions must be exactly call: ["call", "call"] passes, since a repeat sets the same slot,
  // while ["call", "register"] fails.
  const std::array<bool, kPolicyActionCount> callOnly{false, true, false, false};
  if (codes != nullptr && rule->actions != callOnly) {
    return fail(*codes, "\"codes\" is only for rules whose actions are [\"call\"]");
  }
  return true;
}

bool PolicyReader::readReservation(const toml::table& table, NameReservation* reservation) {
  reservation->line = table.source().begin.line;
  bool hasUser = false;
  bool hasNames = false;
  for (const auto& [key, node] : table) {
    bool ok = true;
    if (key.str() == "user") {
      hasUser = true;
      ok = readAccount(node, kUsers, &reservation->user);
    } else if (key.str() == "names") {
      hasNames = true;
      ok = readNames(node, &reservation->names);
    } else {
      ok = fail(node, "unknown key " + quoted(key.str()) + " in a reservation");
    }
    if (!ok) return false;
  }
  if (!hasUser) return failAt(reservation->line, "a reservation needs \"user\"");
  if (!hasNames) return failAt(reservation->line, "a reservation needs \"names\"");
  return true;
}

bool PolicyReader::readEffect(const toml::node& node, bool* allow) {
  // value_exact only matches a TOML string, so effect = true or effect = 1 fails too.
  const std::optional<std::string_view> effect = node.value_exact<std::string_view>();
  if (!effect || (*effect != "allow" && *effect != "deny")) {
    return fail(node, "\"effect\" must be \"allow\" or \"deny\"");
  }
  *allow = *effect == "allow";
  return true;
}

bool PolicyReader::readActions(const toml::node& node,
                               std::array<bool, kPolicyActionCount>* actions) {
  const toml::array* entries = entriesOf(node, "actions");
  if (entries == nullptr) return false;
  for (const toml::node& entry : *entries) {
    const std::optional<std::string_view> action = entry.value_exact<std::string_view>();
    bool known = false;
    // A duplicate action just sets its slot again and is accepted; a non-string entry leaves known
    // false, and its message then says only "an action".
    for (size_t index = 0; action && index < kPolicyActionCount; ++index) {
      if (*action == kActionNames[index]) known = (*actions)[index] = true;
    }
    if (!known) {
      return fail(entry, (action ? "unknown action " + quoted(*action) : std::string("an action")) +
                             " (actions are \"register\", \"call\", \"monitor\" and \"replace\")");
    }
  }
  return true;
}

bool PolicyReader::readAccount(const toml::node& node, const AccountKind& kind, uint32_t* id) {
  // Integers are taken as ids and strings as names; a float or a boolean matches neither and
  // fails.
  if (const std::optional<int64_t> number = node.value_exact<int64_t>()) {
    // The all-ones id stands for "no id" in the kernel's calls.
    if (*number < 0 || *number >= static_cast<int64_t>(UINT32_MAX)) {
      // The largest accepted id is therefore 4294967294.
      return fail(node,
                  std::string(kind.idNoun) + " " + std::to_string(*number) + " is out of range");
    }
    *id = static_cast<uint32_t>(*number);
    return true;
  }
  const std::optional<std::string_view> name = node.value_exact<std::string_view>();
  if (!name) {
    return fail(node, "expected a " + std::string(kind.noun) + " name or a " + kind.idNoun);
  }
  // The name is resolved to its id once, when the file is read; only the number is kept in the
  // rule.
  const std::optional<uint32_t> resolved = kind.resolve(std::string(*name));
  if (!resolved) return fail(node, "unknown " + std::string(kind.noun) + " " + quoted(*name));
  *id = *resolved;
  return true;
}

bool PolicyReader::readAccounts(const toml::node& node, const AccountKind& kind,
                                std::vector<uint32_t>* ids) {
  const toml::array* entries = entriesOf(node, kind.key);
  if (entries == nullptr) return false;
  for (const toml::node& entry : *entries) {
    if (!readAccount(entry, kind, &ids->emplace_back())) return false;
  }
  return true;
}

bool PolicyReader::readNames(const toml::node& node, NamePatterns* names) {
  const toml::array* entries = entriesOf(node, "names");
  if (entries == nullptr) return false;
  // everyName is reset first so that only this list's "*" sets it; once set, the patterns are
  // emptied, so ["a", "*"] leaves everyName set and no patterns.
  names->everyName = false;
  for (const toml::node& entry : *entries) {
    if (!readPattern(entry, names)) return false;
  }
  if (names->everyName) names->patterns.clear();
  return true;
}

bool PolicyReader::readPattern(const toml::node& node, NamePatterns* names) {
  const std::optional<std::string_view> text = node.value_exact<std::string_view>();
  if (!text) return fail(node, "expected a name or a prefix ending in \"*\"");
  if (*text == "*") {
    names->everyName = true;
    return true;
  }
  // A trailing "*" makes a prefix: "org.x*" gives the stem "org.x" with isPrefix set, while "a*b"
  // or "a**" fails because a "*" is left in the stem.
  const bool isPrefix = text->ends_with('*');
  const std::string_view stem = isPrefix ? text->substr(0, text->size() - 1) : *text;
  if (stem.find('*') != std::string_view::npos) {
    return fail(node, "\"*\" may only end a name: " + quoted(*text));
  }
  std::u16string units = utf16Of(stem);
  // The stem is validated in the same UTF-16 form as names on the wire, so a prefix is held to the
  // same rules as a full name.
  if (!wire::isValidServiceName(units)) return fail(node, "invalid name " + quoted(*text));
  names->patterns.push_back({std::move(units), isPrefix});
  return true;
}

bool PolicyReader::readCodes(const toml::node& node, std::vector<uint32_t>* codes) {
  const toml::array* entries = entriesOf(node, "codes");
  if (entries == nullptr) return false;
  for (const toml::node& entry : *entries) {
    const std::optional<int64_t> code = entry.value_exact<int64_t>();
    // Unlike account ids, the all-ones value 4294967295 is accepted here.
    if (!code || *code < 0 || *code > static_cast<int64_t>(UINT32_MAX)) {
      return fail(entry, "expected a transaction code from 0 to 4294967295");
    }
    codes->push_back(static_cast<uint32_t>(*code));
  }
  return true;
}

const toml::array* PolicyReader::entriesOf(const toml::node& node, const char* key) {
  const toml::array* entries = node.as_array();
  // A value that is not a list falls through to return the null entries, with the message already
  // set.
  if (entries == nullptr) {
    fail(node, "\"" + std::string(key) + "\" must be a list [...]");
  } else if (entries->empty()) {
    fail(node, "\"" + std::string(key) + "\" is empty");
    return nullptr;
  }
  return entries;
}

// The whole file, at most kMaxPolicyFileBytes; a status other than kRead
// leaves the reason in *error.
PolicyFileStatus readWholeFile(const std::string& path, std::string* text, std::string* error) {
  // O_NONBLOCK keeps open from waiting on a FIFO or device, and the S_ISREG check below then
  // refuses anything that is not a regular file.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat status {};
  // errno still holds the failure of open or fstat here; ENOENT alone gives kAbsent, and every
  // other error gives kInvalid.
  if (!file.valid() || ::fstat(file.get(), &status) != 0) {
    if (errno == ENOENT) return PolicyFileStatus::kAbsent;
    *error = path + ": " + std::strerror(errno);
    return PolicyFileStatus::kInvalid;
  }
  if (!S_ISREG(status.st_mode)) {
    *error = path + ": not a regular file";
    return PolicyFileStatus::kInvalid;
  }
  if (!policyFileIsTrusted(path, status, ::geteuid(), error)) return PolicyFileStatus::kInvalid;
  // One byte more than the limit is read so that an oversized file can be told apart from one
  // exactly kMaxPolicyFileBytes long: reading limit + 1 bytes means it is too large.
  std::vector<char> buffer(kMaxPolicyFileBytes + 1);
  size_t length = 0;
  // read may return fewer bytes than asked, so the loop runs until end of file or a full buffer,
  // and it retries on EINTR.
  while (length < buffer.size()) {
    const ssize_t got = ::read(file.get(), buffer.data() + length, buffer.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = path + ": " + std::strerror(errno);
      return PolicyFileStatus::kInvalid;
    }
    if (got == 0) break;
    length += static_cast<size_t>(got);
  }
  if (length > kMaxPolicyFileBytes) {
    *error = path + ": larger than " + std::to_string(kMaxPolicyFileBytes) + " bytes";
    return PolicyFileStatus::kInvalid;
  }
  text->assign(buffer.data(), length);
  return PolicyFileStatus::kRead;
}

// The parser's description of a fault quotes the text it saw, which may
// hold a line end or other control characters: escaped, so the error stays
// one line in the log and on a terminal.
std::string escapedControls(std::string_view description) {
  const std::u16string units = decodeUtf8(description.data(), description.size());
  std::string line;
  appendUtf16Escaped(units.data(), units.size(), QuoteEscaping::kNone, &line);
  return line;
}

}  // namespace

bool parsePolicyText(std::string_view text, const std::string& path, PolicyRules* rules,
                     std::string* error) {
  // Depth is checked on the raw text before toml::parse is called; a result of 0 means no line is
  // too deep.
  if (const size_t line = lineNestedTooDeep(text); line != 0) {
    *error = path + ":" + std::to_string(line) + ": nested deeper than " +
             std::to_string(kMaxPolicyNesting) + " levels";
    return false;
  }
  toml::table root;
  // toml::parse reports faults by throwing toml::parse_error, which is turned here into the same
  // path:line: reason form the reader uses.
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& failure) {
    *error = path + ":" + std::to_string(failure.source().begin.line) + ": " +
             escapedControls(failure.description());
    return false;
  }
  // Rules are read into a local set and moved into *rules only when the whole file succeeded, so a
  // fault leaves the caller's rules untouched.
  PolicyRules read;
  PolicyReader reader(path);
  if (!reader.read(root, &read)) {
    *error = reader.error();
    return false;
  }
  *rules = std::move(read);
  return true;
}

PolicyFileStatus readPolicyFile(const std::string& path, PolicyRules* rules, std::string* error) {
  std::string text;
  const PolicyFileStatus status = readWholeFile(path, &text, error);
  if (status != PolicyFileStatus::kRead) return status;
  // A fault in either the parser or the reader becomes kInvalid with *error set, while kAbsent was
  // passed back above for the caller to handle.
  return parsePolicyText(text, path, rules, error) ? PolicyFileStatus::kRead
                                                   : PolicyFileStatus::kInvalid;
}

}  // namespace quorvel::manager
