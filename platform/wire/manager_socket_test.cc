/*
 * Tests connectUnixSocket against a listener whose pending-connection queue is already full, so a
 * blocking connect must wait: once until the deadline, once until another thread accepts a
 * connection. FullListener owns the temporary directory, socket path and listening descriptor.
 */
#include "wire/manager_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A listening socket that accepts nothing until told to, with its queue of
// pending connections already full, as a stopped manager's would be.
class FullListener {
 public:
  FullListener() {
    // mkdtemp rewrites the X's in pattern in place, so on success pattern holds the new
    // directory's name.
    char pattern[] = "/tmp/quorvel-socket-test-XXXXXX";
    directory_ = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    path_ = directory_ + "/full.sock";
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address = addressOf(path_);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
              0);
    // A backlog of 0 keeps the queue as short as the kernel allows, so fillQueue reaches EAGAIN
    // after few connects.
    EXPECT_EQ(::listen(listener_.get(), 0), 0);
    filled_ = fillQueue(address);
  }
  ~FullListener() {
    ::unlink(path_.c_str());
    ::rmdir(directory_.c_str());
  }

  const std::string& path() const { return path_; }
  bool filled() const { return filled_; }
  // The UniqueFd temporary closes the accepted connection at once; the freed queue slot is what
  // lets a waiting connect through.
  void acceptOne() { UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  static sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
  }
  // Non-blocking connects are queued until one is refused with EAGAIN; the
  // queued ones stay queued after their client ends are closed.
  static bool fillQueue(const sockaddr_un& address) {
    for (int attempt = 0; attempt < 64; ++attempt) {
      UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
          0) {
        // Only EAGAIN means the queue is full; any other failure, or 64 connects all queued,
        // leaves filled() false and each test stops at its ASSERT_TRUE.
        return errno == EAGAIN;
      }
    }
    return false;
  }

  std::string directory_;
  std::string path_;
  UniqueFd listener_;
  bool filled_ = false;
};

TEST(ConnectUnixSocket, GivesUpAtTheDeadlineWhileTheListenQueueStaysFull) {
  FullListener listener;
  ASSERT_TRUE(listener.filled());
  UniqueFd socket;
  const auto started = Clock::now();
  EXPECT_EQ(connectUnixSocket(listener.path().c_str(), deadlineAfter(milliseconds(300)), &socket),
            kTimedOut);
  const auto took = Clock::now() - started;
  // The lower bound allows 10 ms of clock slack below the 300 ms deadline.
  EXPECT_GE(took, milliseconds(290));
  EXPECT_LT(took, milliseconds(1500));
  EXPECT_FALSE(socket.valid());
}

TEST(ConnectUnixSocket, ConnectsAsSoonAsTheQueueHasRoomBeforeTheDeadline) {
  FullListener listener;
  ASSERT_TRUE(listener.filled());
  std::thread acceptor([&] {
    // The delay lets connectUnixSocket start and block on the full queue before room appears.
    std::this_thread::sleep_for(milliseconds(200));
    listener.acceptOne();
  });
  UniqueFd socket;
  const auto started = Clock::now();
  EXPECT_EQ(connectUnixSocket(listener.path().c_str(), deadlineAfter(milliseconds(5000)), &socket),
            kOk);
  const auto took = Clock::now() - started;
  acceptor.join();
  EXPECT_TRUE(socket.valid());
  // Well under the 5000 ms deadline, showing the connect returned when room appeared rather than
  // at the deadline.
  EXPECT_LT(took, milliseconds(2000));
}

}  // namespace
}  // namespace quorvel
