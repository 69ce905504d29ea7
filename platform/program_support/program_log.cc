#include "program_support/program_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvel {
namespace {

// Owner and group read: the log names the pids and uids of peers.
constexpr mode_t kLogFileMode = 0640;

// O_NONBLOCK changes nothing for a regular file; a --log-file that names a
// FIFO is then written without waiting for its reader too. A symbolic link
// is never followed: in a shared directory it would let another user point
// the log at any file the program may write.
UniqueFd openLogFile(const std::string& path) {
  return UniqueFd(retryOnInterrupt([&] {
    return ::open(path.c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW,
                  kLogFileMode);
  }));
}

std::string openFailure(int error) {
  return error == ELOOP ? "it is a symbolic link" : std::strerror(error);
}

timespec wallClock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

std::string droppedText(uint64_t count) {
  return std::to_string(count) + (count == 1 ? " log line dropped" : " log lines dropped");
}

void pointAt(int target, int fd) {
  if (target != fd) (void)retryOnInterrupt([&] { return ::dup2(target, fd); });
}

// systemd names the journal stream it connects to standard error in
// $JOURNAL_STREAM ("DEVICE:INODE"); a match means the journal reads it.
bool standardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat info {};
  if (stream == nullptr || ::fstat(STDERR_FILENO, &info) != 0) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  return std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 && device == info.st_dev &&
         inode == info.st_ino;
}

}  // namespace

ProgramLog::ProgramLog(std::string program)
    : program_(std::move(program)),
      standardError_(LogStream::forStandardError()),
      standardErrorIsJournal_(standardErrorIsJournal()) {}

bool ProgramLog::useFile(const std::string& path, std::string* error) {
  UniqueFd fd = openLogFile(path);
  if (!fd.valid()) {
    *error = "cannot open the log file " + path + ": " + openFailure(errno);
    return false;
  }
  file_ = LogStream::forFile(std::move(fd));
  filePath_ = path;
  destination_ = Destination::kFile;
  copyToStandardError_ = true;
  return true;
}

void ProgramLog::useSystemLog(const std::string& socketPath) {
  systemLog_ = std::make_unique<SystemLogSocket>(socketPath);
  destination_ = Destination::kSystemLog;
  copyToStandardError_ = true;
}

void ProgramLog::write(LogLevel level, std::string_view text) {
  if (copyToStandardError_ && level >= LogLevel::kWarning) {
    // Best effort, and not counted: the copy is a courtesy to the launcher.
    (void)standardError_.write(terminalLogLine(program_, level, text));
  }
  if (dropped_ > 0) {
    if (!deliver(LogLevel::kWarning, droppedText(dropped_))) {
      ++dropped_;
      return;
    }
    dropped_ = 0;
  }
  if (!deliver(level, text)) ++dropped_;
}

bool ProgramLog::deliver(LogLevel level, std::string_view text) {
  switch (destination_) {
    case Destination::kStandardError:
      return standardError_.write(standardErrorIsJournal_ ? journalLogLine(level, text)
                                                          : terminalLogLine(program_, level, text));
    case Destination::kFile:
      return file_.write(fileLogLine(wallClock(), program_, level, text));
    case Destination::kSystemLog:
      return systemLog_->send(systemLogDatagram(wallClock(), program_, ::getpid(), level, text));
  }
  return false;
}

void ProgramLog::reopen() {
  if (destination_ != Destination::kFile) {
    write(LogLevel::kInfo, "no log file to reopen");
    return;
  }
  UniqueFd fd = openLogFile(filePath_);
  if (!fd.valid()) {
    write(LogLevel::kWarning, "cannot reopen the log file " + filePath_ + ": " +
                                  openFailure(errno) + "; still writing to the old one");
    return;
  }
  file_ = LogStream::forFile(std::move(fd));
  if (streamsOnLogFile_) pointStandardStreamsAtLog();
  write(LogLevel::kInfo, "reopened the log file " + filePath_);
}

void ProgramLog::endStartup(bool detached) {
  copyToStandardError_ = false;
  if (destination_ != Destination::kStandardError) standardError_ = LogStream();
  if (!detached) return;
  UniqueFd devNull(retryOnInterrupt([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }));
  if (devNull.valid()) {
    pointAt(devNull.get(), STDIN_FILENO);
    pointAt(devNull.get(), STDOUT_FILENO);
    pointAt(devNull.get(), STDERR_FILENO);
  }
  // Anything written to standard output or error (a sanitizer's report, a
  // library's complaint) is worth keeping when there is a file for it.
  if (destination_ == Destination::kFile) {
    streamsOnLogFile_ = true;
    pointStandardStreamsAtLog();
  }
}

void ProgramLog::pointStandardStreamsAtLog() {
  pointAt(file_.fd(), STDOUT_FILENO);
  pointAt(file_.fd(), STDERR_FILENO);
}

}  // namespace quorvel
