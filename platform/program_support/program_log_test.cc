/*
 * Checks ProgramLog's never-block rule against real kernel objects: standard error is swapped for
 * a pipe nobody reads, and the system log for a Unix datagram socket bound in a temporary
 * directory. Each log test writes until lines must be lost, then checks that the lost count is
 * logged once, as a warning, ahead of the next line that gets through. The last test checks that
 * notifySystemd reaches an abstract socket named with a leading "@", and returns false once
 * NOTIFY_SOCKET is unset.
 */
#include "program_support/program_log.h"

#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/unique_fd.h"
#include "program_support/systemd_notify.h"

namespace quorvel {
namespace {

// Standard error replaced by the write end of a pipe for the test's scope.
class StandardErrorOnPipe {
 public:
  StandardErrorOnPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_.reset(fds[0]);
    // The original standard error is kept open here so that the destructor can put it back on
    // descriptor 2.
    saved_.reset(::dup(STDERR_FILENO));
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  ~StandardErrorOnPipe() { ::dup2(saved_.get(), STDERR_FILENO); }
  // Everything in the pipe now, without waiting.
  std::string drain() {
    std::string text;
    char buffer[65536];
    // A zero poll timeout makes drain() stop as soon as the pipe is empty, rather than wait for a
    // writer that never closes.
    for (pollfd entry = {read_.get(), POLLIN, 0}; ::poll(&entry, 1, 0) == 1;) {
      const ssize_t n = ::read(read_.get(), buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  UniqueFd read_;
  UniqueFd saved_;
};

// A datagram socket bound in a fresh directory, as a system logger's is.
class DatagramReceiver {
 public:
  explicit DatagramReceiver(const std::string& name) {
    char pattern[] = "/tmp/program-log-test-XXXXXX";
    // mkdtemp fills in the X's, so each run binds in a directory of its own.
    directory_ = ::mkdtemp(pattern);
    path_ = directory_ + "/" + name;
    socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  ~DatagramReceiver() {
    ::unlink(path_.c_str());
    ::rmdir(directory_.c_str());
  }
  const std::string& path() const { return path_; }
  // The next datagram, or "" when none comes within a second.
  std::string receive() {
    pollfd entry = {socket_.get(), POLLIN, 0};
    // A one-second bound turns a datagram that never comes into an empty string and a failed
    // comparison, not a hung test.
    if (::poll(&entry, 1, 1000) != 1) return "";
    char buffer[8192];
    const ssize_t n = ::recv(socket_.get(), buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string directory_;
  std::string path_;
  UniqueFd socket_;
};

TEST(ProgramLog, DropsWhatAFullPipeCannotTakeAndCountsItOnceItDrains) {
  StandardErrorOnPipe pipe;
  ProgramLog log("prog");
  // Nobody reads: the pipe fills, and writing must go on without blocking.
  const std::string text(100, 'x');
  int written = 0;
  while (written < 2000) {
    log.write(LogLevel::kInfo, text);
    ++written;
  }
  const std::string before = pipe.drain();
  // Each line is 12 bytes of prefix, 100 of text and a newline, 113 in all; a 65536-byte pipe
  // holds 579 whole lines, which leaves 2000 - 579 = 1421 dropped.
  const size_t taken = before.size() / (text.size() + 13);  // "prog: info: " and the newline
  ASSERT_GT(taken, 0u);
  // Fewer than 2000 lines taken proves the pipe filled and some writes were dropped.
  ASSERT_LT(taken, 2000u) << "a pipe of " << before.size() << " bytes never filled";
  // The drain emptied the pipe, so this line gets through, with the dropped count written just
  // ahead of it.
  log.write(LogLevel::kError, "after");
  EXPECT_EQ(pipe.drain(), "prog: warning: " + std::to_string(2000 - taken) +
                              " log lines dropped\nprog: error: after\n");
}

TEST(ProgramLog, SendsToTheSystemLogWithoutWaitingAndCountsWhatItLost) {
  DatagramReceiver logger("log");
  ProgramLog log("prog");
  // Nothing is bound at the ".missing" path, so this write fails and is counted as one dropped
  // line.
  log.useSystemLog(logger.path() + ".missing");
  log.write(LogLevel::kInfo, "nobody there");
  log.useSystemLog(logger.path());
  log.endStartup(/*detached=*/false);  // no copy of warnings on the test's standard error
  log.write(LogLevel::kWarning, "second");
  const std::string pid = std::to_string(::getpid());
  const std::string dropped = logger.receive();
  // Syslog priority 28 is facility daemon (3 × 8) plus severity warning (4), the level the dropped
  // count is logged at.
  EXPECT_EQ(dropped.substr(0, 4), "<28>");
  // The count of one is written in the singular.
  EXPECT_NE(dropped.find(" prog[" + pid + "]: 1 log line dropped"), std::string::npos) << dropped;
  const std::string second = logger.receive();
  EXPECT_EQ(second.substr(0, 4), "<28>");
  EXPECT_NE(second.find(" prog[" + pid + "]: second"), std::string::npos) << second;
}

TEST(SystemdNotify, ReachesAnAbstractSocketNamedWithAnAt) {
  const std::string name = "program-log-test-" + std::to_string(::getpid());
  UniqueFd receiver(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zero first byte left by sockaddr_un{} makes this an abstract name, and the length passed
  // to bind counts the name's bytes with no terminator.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  EXPECT_TRUE(notifySystemd("READY=1"));
  ::unsetenv("NOTIFY_SOCKET");
  // With the variable gone, notifySystemd returns false before it opens a socket.
  EXPECT_FALSE(notifySystemd("READY=1"));
  char buffer[64];
  // MSG_DONTWAIT makes a datagram that never arrived fail the comparison instead of blocking the
  // test.
  const ssize_t n = ::recv(receiver.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "READY=1");
}

}  // namespace
}  // namespace quorvel
