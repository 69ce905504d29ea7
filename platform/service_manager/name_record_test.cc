/*
 * Tests formatting and strict parsing of the name record, and the file functions in a temporary
 * directory. One test traces the ordering and the size cap; another runs a table of malformed
 * records with their exact error lines, then every cut-short copy of a sound record. The file
 * tests write twice, check the mode and that no temporary file is left, and show each kind of file
 * that the reader ignores.
 */
#include "service_manager/name_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace quorvel::manager {
namespace {

using quorvel::testing::TempDir;

// The views point into names, which outlives the call. leftOut may be left null when a test does
// not check it.
std::string format(const std::vector<RecordedName>& names, size_t maxBytes = kMaxNameRecordBytes,
                   size_t* leftOut = nullptr) {
  std::vector<std::pair<uid_t, std::u16string_view>> views;
  for (const RecordedName& entry : names) views.emplace_back(entry.uid, entry.name);
  size_t ignored = 0;
  return formatNameRecord(views, maxBytes, leftOut != nullptr ? leftOut : &ignored);
}

// Ranks: settings for root, then 1001 with one name, then 1000 with two.
TEST(NameRecord, FormatsRootFirstThenTheUsersWithFewestNamesAndReadsItBack) {
  const std::vector<RecordedName> names = {
      {u"many-1", 1000}, {u"many-2", 1000}, {u"settings", 0}, {u"wetter-\u00e9", 1001}};
  const std::string text = format(names);
  EXPECT_EQ(text,
            "quorvel-name-record 1\n0\tsettings\n1001\twetter-\xc3\xa9\n1000\tmany-1\n"
            "1000\tmany-2\nend\n");
  std::vector<RecordedName> read;
  std::string error;
  ASSERT_TRUE(parseNameRecord(text, &read, &error)) << error;
  EXPECT_EQ(read,
            (std::vector<RecordedName>{
                {u"settings", 0}, {u"wetter-\u00e9", 1001}, {u"many-1", 1000}, {u"many-2", 1000}}));
  // What does not fit is left out from the end: the user with most names.
  size_t leftOut = 0;
  // One byte short means the last line, many-2, no longer fits.
  const std::string small = format(names, text.size() - 1, &leftOut);
  EXPECT_EQ(leftOut, 1u);
  ASSERT_TRUE(parseNameRecord(small, &read, &error)) << error;
  EXPECT_EQ(read.size(), 3u);
}

// Each row is a text and the one error line expected for it. It covers a wrong header version, a
// final "end" with no line feed, a space instead of a tab, leading zeros, the uid 4294967295,
// eleven digits, empty or over-long names, a second tab, byte sequences the name check refuses,
// and a name repeated under another uid.
TEST(NameRecord, RefusesEveryMalformedRecordWhole) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "not a name record (no header)"},
      {"quorvel-name-record 2\nend\n", "not a name record (no header)"},
      {"quorvel-name-record 1\n", "truncated at line 2"},
      {"quorvel-name-record 1\n0\ta\n", "truncated at line 3"},
      {"quorvel-name-record 1\n0\ta\nend", "truncated at line 3"},
      {"quorvel-name-record 1\nend\n0\ta\n", "text after the end, line 3"},
      {"quorvel-name-record 1\n0 a\nend\n", "no uid at line 2"},
      {"quorvel-name-record 1\n\ta\nend\n", "no uid at line 2"},
      {"quorvel-name-record 1\n-1\ta\nend\n", "no uid at line 2"},
      {"quorvel-name-record 1\n007\ta\nend\n", "no uid at line 2"},
      {"quorvel-name-record 1\n4294967295\ta\nend\n", "no uid at line 2"},
      {"quorvel-name-record 1\n99999999999\ta\nend\n", "no uid at line 2"},
      {"quorvel-name-record 1\n0\t\nend\n", "invalid name at line 2"},
      {"quorvel-name-record 1\n0\ta\tb\nend\n", "invalid name at line 2"},
      {"quorvel-name-record 1\n0\ta\x1b[2J\nend\n", "invalid name at line 2"},
      {"quorvel-name-record 1\n0\t\xc3\nend\n", "invalid name at line 2"},
      {"quorvel-name-record 1\n0\t\xed\xa0\x80\nend\n", "invalid name at line 2"},
      {"quorvel-name-record 1\n0\t\xe2\x80\xae\nend\n", "invalid name at line 2"},
      {"quorvel-name-record 1\n0\t" + std::string(256, 'n') + "\nend\n", "invalid name at line 2"},
      {"quorvel-name-record 1\n0\ta\n1000\ta\nend\n", "name repeated at line 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<RecordedName> names = {{u"stale", 1}};
    std::string error;
    EXPECT_FALSE(parseNameRecord(c.text, &names, &error));
    EXPECT_EQ(error, c.error);
  }
  // Every truncated prefix of a sound record is refused.
  const std::string sound = format({{u"a", 0}, {u"b", 1000}});
  // Every shorter copy lacks the final line feed of "end", so each one is refused as truncated
  // somewhere.
  for (size_t length = 0; length < sound.size(); ++length) {
    std::vector<RecordedName> names;
    std::string error;
    EXPECT_FALSE(parseNameRecord(sound.substr(0, length), &names, &error)) << length;
  }
}

class NameRecordFile : public ::testing::Test {
 protected:
  void put(const std::string& text, mode_t mode = 0644) {
    std::ofstream(path_, std::ios::binary) << text;
    // chmod gives the exact mode, since the stream's create mode is subject to the umask.
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }
  RecordRead read(std::string* error) {
    std::vector<RecordedName> names;
    return readNameRecordFile(path_, &names, error);
  }

  TempDir dir_;
  std::string path_ = dir_.file("manager.names");
};

TEST_F(NameRecordFile, WritesByRenamingAFreshFileAndReadsItBack) {
  std::string error;
  EXPECT_EQ(read(&error), RecordRead::kAbsent);
  const std::string text = format({{u"settings", 0}});
  ASSERT_TRUE(writeNameRecordFile(path_, text, &error)) << error;
  // The second write renames over the existing file.
  ASSERT_TRUE(writeNameRecordFile(path_, text, &error)) << error;  // over the old one
  std::vector<RecordedName> names;
  ASSERT_EQ(readNameRecordFile(path_, &names, &error), RecordRead::kRead) << error;
  EXPECT_EQ(names, (std::vector<RecordedName>{{u"settings", 0}}));
  struct stat status {};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    ++files;
  // A single entry shows the temporary file was renamed, not left beside the record.
  EXPECT_EQ(files, 1u) << "a temporary file was left behind";
  // The directory does not exist, so the exclusive create already fails.
  EXPECT_FALSE(writeNameRecordFile(dir_.file("missing/manager.names"), text, &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

TEST_F(NameRecordFile, IgnoresARecordThatCouldBeSomeoneElses) {
  const std::string sound = format({{u"settings", 0}});
  std::string error;
  // 0664 has the group write bit and 0646 the others write bit; both are refused.
  put(sound, 0664);
  EXPECT_EQ(read(&error), RecordRead::kIgnored);
  EXPECT_EQ(error, "writable by others than its owner");
  put(sound, 0646);
  error.clear();
  EXPECT_EQ(read(&error), RecordRead::kIgnored);
  EXPECT_EQ(error, "writable by others than its owner");

  // Refused by the size check on fstat, before any read.
  put(std::string(kMaxNameRecordBytes + 1, 'x'));
  error.clear();
  EXPECT_EQ(read(&error), RecordRead::kIgnored);
  EXPECT_EQ(error, "larger than " + std::to_string(kMaxNameRecordBytes) + " bytes");

  const std::string target = dir_.file("elsewhere");
  std::ofstream(target) << sound;
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  // A link even to a sound record is refused.
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  error.clear();
  EXPECT_EQ(read(&error), RecordRead::kIgnored);
  EXPECT_EQ(error, "it is a symbolic link");
  ASSERT_EQ(::unlink(path_.c_str()), 0);

  // With O_NONBLOCK, opening the FIFO returns at once, and fstat then refuses it.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  error.clear();
  EXPECT_EQ(read(&error), RecordRead::kIgnored);
  EXPECT_EQ(error, "not a regular file");
  ASSERT_EQ(::unlink(path_.c_str()), 0);

  // Only root can give the file to another owner.
  if (::geteuid() == 0) {
    put(sound);
    ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    error.clear();
    EXPECT_EQ(read(&error), RecordRead::kIgnored);
    EXPECT_EQ(error, "owned by uid 65534");
  }
}

}  // namespace
}  // namespace quorvel::manager
