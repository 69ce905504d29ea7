/*
 * Checks the process-wide output streams in two ways. Child tests run text_output_writer, or fork
 * without exec, with the streams on pipes, read every pipe to end of file and compare the bytes
 * with the shared script; the parent closes its own write end first so end of file can arrive.
 * In-process tests point the streams at pipes with RedirectedStreams and use readAvailable to see
 * what has been handed on so far.
 */
#include "quorvel/ipc/text_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "ipc/test_pipes.h"
#include "ipc/text_output_access.h"
#include "ipc/text_output_script.h"

namespace quorvel {
namespace {

using testing::OwnedFd;
using testing::readUntilClosed;
using testing::TestPipe;
using testing::waitForExitCode;

// Must match the lines the writer's exit handler and static destructor write.
const std::string kExitHandlerWords = "words from an exit handler\n";
const std::string kDestructorWords = "last words from a destructor\n";

// Points both process-wide streams at the given descriptors for one test and
// puts them back (flushed) afterwards.
class RedirectedStreams {
 public:
  // Each redirect flushes to the old descriptor before switching; the descriptors are not owned.
  RedirectedStreams(int outFd, int errFd)
      : previousOut_(redirect(standardOutput(), outFd)),
        previousErr_(redirect(standardError(), errFd)) {}
  ~RedirectedStreams() {
    redirect(standardOutput(), previousOut_);
    redirect(standardError(), previousErr_);
  }

 private:
  int previousOut_;
  int previousErr_;
};

// What is readable on a pipe right now, without waiting.
std::string readAvailable(int fd) {
  // Once non-blocking, read fails with EAGAIN on an empty pipe instead of waiting, which ends the
  // loop.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string bytes;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) bytes.append(buffer, got);
  ::fcntl(fd, F_SETFL, flags);
  return bytes;
}

// Runs text_output_writer with standard output on outPipe and standard error
// on errPipe (the same pipe for 2>&1); returns its exit code.
pid_t startWriter(const char* mode, const TestPipe& outPipe, const TestPipe& errPipe) {
  // Returns the child's pid, or -1 when fork fails; one pipe passed twice gives 2>&1. A failed
  // exec ends with _exit(127), skipping the forked copy's exit handlers.
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(outPipe.writeEnd.get(), STDOUT_FILENO);
    ::dup2(errPipe.writeEnd.get(), STDERR_FILENO);
    ::execl(TEXT_OUTPUT_WRITER_PROGRAM, TEXT_OUTPUT_WRITER_PROGRAM, mode,
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

// The tail checks the exit handler's line, written before the streams' own exit-time flush, then
// the destructor's line, written after it.
TEST(TextOutput, BothStreamsOnOnePipeKeepProgramOrderAtEveryNormalExit) {
  const std::vector<testing::ScriptStep> script = testing::textOutputScript();
  const std::string expected =
      testing::expectedBytes(script, true, true) + kExitHandlerWords + kDestructorWords;
  for (const char* mode : {"return", "exit"}) {
    SCOPED_TRACE(mode);
    TestPipe pipe;
    ASSERT_TRUE(pipe.valid());
    const pid_t child = startWriter(mode, pipe, pipe);
    ASSERT_GT(child, 0);
    // Otherwise this copy keeps the pipe open after the child exits, and readUntilClosed fails on
    // its timeout.
    pipe.writeEnd.reset();
    std::vector<std::string> captured;
    // Read before waiting: the script writes far more than a default Linux pipe holds, so the
    // child blocks until the pipe is drained.
    EXPECT_TRUE(readUntilClosed({pipe.readEnd.get()}, &captured));
    EXPECT_EQ(waitForExitCode(child), 0);
    ASSERT_EQ(captured[0].size(), expected.size());
    EXPECT_TRUE(captured[0] == expected) << "same length, different order";
  }
}

TEST(TextOutput, EachStreamAloneReceivesExactlyItsOwnBytes) {
  const std::vector<testing::ScriptStep> script = testing::textOutputScript();
  const std::string expectedOut = testing::expectedBytes(script, true, false) + kExitHandlerWords;
  const std::string expectedErr = testing::expectedBytes(script, false, true) + kDestructorWords;
  for (const char* mode : {"return", "exit"}) {
    SCOPED_TRACE(mode);
    TestPipe outPipe;
    TestPipe errPipe;
    ASSERT_TRUE(outPipe.valid() && errPipe.valid());
    const pid_t child = startWriter(mode, outPipe, errPipe);
    ASSERT_GT(child, 0);
    outPipe.writeEnd.reset();
    errPipe.writeEnd.reset();
    std::vector<std::string> captured;
    EXPECT_TRUE(readUntilClosed({outPipe.readEnd.get(), errPipe.readEnd.get()}, &captured));
    EXPECT_EQ(waitForExitCode(child), 0);
    EXPECT_TRUE(captured[0] == expectedOut) << captured[0].size() << " vs " << expectedOut.size();
    EXPECT_TRUE(captured[1] == expectedErr) << captured[1].size() << " vs " << expectedErr.size();
  }
}

TEST(TextOutput, AForkedChildRedirectingBothStreamsFlushesThemInOrderAtExit) {
  standardOutput().flush();  // nothing of this process may be pending in the child
  const std::vector<testing::ScriptStep> script = testing::textOutputScript();
  TestPipe pipe;
  ASSERT_TRUE(pipe.valid());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Redirecting first flushes to the inherited descriptors; script bytes still pending at the
    // end reach the pipe through the exit-time flush that std::exit runs.
    redirect(standardOutput(), pipe.writeEnd.get());
    redirect(standardError(), pipe.writeEnd.get());
    for (const testing::ScriptStep& step : script) step.play();
    std::exit(0);
  }
  pipe.writeEnd.reset();
  std::vector<std::string> captured;
  EXPECT_TRUE(readUntilClosed({pipe.readEnd.get()}, &captured));
  EXPECT_EQ(waitForExitCode(child), 0);
  const std::string expected = testing::expectedBytes(script, true, true);
  ASSERT_EQ(captured[0].size(), expected.size());
  EXPECT_TRUE(captured[0] == expected) << "same length, different order";
}

TEST(TextOutput, BuffersUntilThePartnerStreamIsUsed) {
  TestPipe outPipe;
  TestPipe errPipe;
  ASSERT_TRUE(outPipe.valid() && errPipe.valid());
  {
    RedirectedStreams streams(outPipe.writeEnd.get(), errPipe.writeEnd.get());
    standardOutput() << "first " << 1u;
    EXPECT_EQ(readAvailable(outPipe.readEnd.get()), "");  // still pending
    // A write first drains the partner stream, which keeps both streams in program order on a
    // shared descriptor.
    standardError() << "second";
    EXPECT_EQ(readAvailable(outPipe.readEnd.get()), "first 1");
    EXPECT_EQ(readAvailable(errPipe.readEnd.get()), "");
    standardOutput() << "third";
    EXPECT_EQ(readAvailable(errPipe.readEnd.get()), "second");
    standardError().flush();  // flushing either stream hands on the other's bytes too
    EXPECT_EQ(readAvailable(outPipe.readEnd.get()), "third");
  }
}

TEST(TextOutput, AFullBufferIsHandedOnWithoutAFlush) {
  TestPipe pipe;
  ASSERT_TRUE(pipe.valid());
  // Enlarged to 1 MiB so the hand-ons never block with nobody reading. Trace: 65 chunks fill the
  // buffer to 65000 bytes; the 66th would make 66000 > 65536, so the 65000 are written and the
  // 66th starts a new buffer, leaving 5000 pending after the 70th.
  ASSERT_GE(::fcntl(pipe.writeEnd.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
  // Declared after the pipe so it is destroyed, and flushes, while the pipe is still open.
  RedirectedStreams streams(pipe.writeEnd.get(), pipe.writeEnd.get());
  const std::string chunk(1000, 'x');
  for (int i = 0; i < 70; ++i) standardOutput().write(chunk.data(), chunk.size());
  const std::string handedOn = readAvailable(pipe.readEnd.get());
  EXPECT_GE(handedOn.size(), 60000u);
  EXPECT_LE(handedOn.size(), 64u * 1024);
  standardOutput().flush();
  EXPECT_EQ(handedOn.size() + readAvailable(pipe.readEnd.get()).size(), 70000u);
}

TEST(TextOutput, AWriteErrorDropsThePendingBytesAndTheStreamCarriesOn) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous = {};
  // With SIGPIPE ignored, a write with no reader fails with EPIPE instead of ending the process.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  TestPipe broken;
  TestPipe good;
  ASSERT_TRUE(broken.valid() && good.valid());
  broken.readEnd.reset();
  {
    RedirectedStreams streams(broken.writeEnd.get(), good.writeEnd.get());
    standardOutput() << "lost";
    standardOutput().flush();  // EPIPE
    EXPECT_EQ(standardOutput().writeError(), EPIPE);
    // Switching clears the recorded EPIPE; "lost" was dropped with the failed write.
    redirect(standardOutput(), good.writeEnd.get());
    standardOutput() << "kept";
    standardOutput().flush();
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(readAvailable(good.readEnd.get()), "kept");
}

TEST(TextOutput, RecordsTheFirstWriteErrorOfEachDescriptor) {
  const OwnedFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  const OwnedFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  TestPipe good;
  ASSERT_TRUE(full.get() >= 0 && readOnly.get() >= 0 && good.valid());
  RedirectedStreams streams(full.get(), good.writeEnd.get());
  standardOutput() << "pending";
  EXPECT_EQ(standardOutput().writeError(), 0);  // nothing handed on yet
  // On Linux, writes to /dev/full fail with ENOSPC.
  standardOutput().flush();
  EXPECT_EQ(standardOutput().writeError(), ENOSPC);
  redirect(standardOutput(), readOnly.get());  // as a closed descriptor would
  EXPECT_EQ(standardOutput().writeError(), 0);
  // writeToDescriptor records an error only while none is held; both flushes here give EBADF.
  standardOutput() << "again";
  standardOutput().flush();
  standardOutput() << "and again";
  standardOutput().flush();
  EXPECT_EQ(standardOutput().writeError(), EBADF);
  EXPECT_EQ(standardError().writeError(), 0);
}

TEST(TextOutput, WritesTextAndUnsignedNumbers) {
  TestPipe pipe;
  ASSERT_TRUE(pipe.valid());
  {
    RedirectedStreams streams(pipe.writeEnd.get(), pipe.writeEnd.get());
    const char* nothing = nullptr;
    // Null text, the empty literal and the zero-count write below add nothing; 4294967295 needs
    // ten of operator<<'s 16 digit places.
    standardOutput() << "n=" << 0u << nothing << " max=" << 4294967295u << ""
                     << "\n";
    standardOutput().write("xyz", 0);
    standardOutput().flush();
  }
  EXPECT_EQ(readAvailable(pipe.readEnd.get()), "n=0 max=4294967295\n");
}

}  // namespace
}  // namespace quorvel
