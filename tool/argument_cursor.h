// The command line as the commands read it: the process's argument words and
// the one cursor into them that the option scan and every command share (the
// driver hands in the system library's optind). The words belong to the
// process and outlive every command; the cursor is borrowed from the driver.
// Single-threaded.
#pragma once

#include <cassert>

namespace tolvane {

class ArgumentCursor {
 public:
  // position must stay valid while this cursor is used; *position <= argc.
  ArgumentCursor(int argc, char** argv, int* position)
      : argc_(argc), argv_(argv), position_(position) {}

  bool atEnd() const { return *position_ >= argc_; }
  int remaining() const { return atEnd() ? 0 : argc_ - *position_; }

  // The word at the cursor. Writable because the intent record splits its
  // key=value words in place.
  char* word() const {
    assert(!atEnd());
    return argv_[*position_];
  }

  void advance() {
    assert(!atEnd());
    ++*position_;
  }

 private:
  int argc_;
  char** argv_;
  int* position_;
};

}  // namespace tolvane
