// TempDir: a fresh directory for one test, removed with its contents when the
// object goes; readFile: a whole file as bytes. Used by the unit tests and the
// end-to-end harness in tests/support. Test-only; not thread-safe.
#pragma once

#include <string>

namespace quorvel::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace quorvel::testing
