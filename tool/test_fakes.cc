/*
 * Implements the fakes. A capture points both text streams at memory files and reads them back
 * without moving their offsets. A remote object and a service manager append each call to a shared
 * log and answer from configured state. Registering a service both lists its name and maps it to
 * an object that answers the query with its token.
 */
#include "tool/test_fakes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "ipc/text_output_access.h"
#include "quorvel/ipc/text_output.h"
#include "quorvel/utils/unicode.h"
#include "tool/driver.h"

namespace tolvane::testing {
namespace {

// MFD_CLOEXEC keeps the descriptor out of programs the process runs. Without a memory file there
// is nowhere to capture to, so the process aborts.
int newMemoryFile(const char* name) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) std::abort();  // the tests cannot run without it
  return fd;
}

// Written without the tool's own conversion, which is under test.
std::string utf8(const quorvel::String16& text) {
  std::string bytes;
  quorvel::appendUtf16AsUtf8(text.data(), text.size(), &bytes);
  return bytes;
}

}  // namespace

// For combined capture both streams share one descriptor, so their text lands in one file in the
// order it was handed on.
CapturedStreams::CapturedStreams(bool combined)
    : outFd_(newMemoryFile("captured-out")),
      errFd_(combined ? outFd_ : newMemoryFile("captured-err")) {
  previousOut_ = quorvel::redirect(quorvel::standardOutput(), outFd_);
  previousErr_ = quorvel::redirect(quorvel::standardError(), errFd_);
}

// The streams go back to their previous descriptors before the files close, and a shared
// descriptor is closed only once.
CapturedStreams::~CapturedStreams() {
  quorvel::redirect(quorvel::standardOutput(), previousOut_);
  quorvel::redirect(quorvel::standardError(), previousErr_);
  if (errFd_ != outFd_) ::close(errFd_);
  ::close(outFd_);
}

// pread reads from offset zero without moving the file position, so the streams keep appending
// after each read. The loop ends at end of file or on an error.
std::string CapturedStreams::contents(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t offset = 0;;) {
    const ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
    if (count <= 0) return text;
    text.append(buffer, static_cast<size_t>(count));
    offset += count;
  }
}

void FakeRemoteObject::answerQueryWith(quorvel::StatusCode status, const quorvel::String16& token) {
  quorvel::Parcel reply;
  if (status == quorvel::kOk) (void)reply.writeString16(token);
  answerQueryWithReply(status, std::move(reply));
}

void FakeRemoteObject::answerQueryWithReply(quorvel::StatusCode status, quorvel::Parcel reply) {
  queryStatus_ = status;
  queryReply_ = std::move(reply);
}

void FakeRemoteObject::answerCallsWith(quorvel::StatusCode status, quorvel::Parcel reply) {
  callStatus_ = status;
  callReply_ = std::move(reply);
}

quorvel::StatusCode FakeRemoteObject::invoke(uint32_t code, const quorvel::Parcel& request,
                                             quorvel::Parcel* reply, uint32_t flags) {
  Invocation call{code, flags, request.toString(), ""};
  // Not flushed here: what the tool itself handed on before calling.
  if (streams_ != nullptr) call.outputBeforeCall = streams_->out();
  invocations_.push_back(std::move(call));
  calls_->push_back("invoke " + name_ + " " + std::to_string(code));
  // The query code selects the query answer; every other code gets the call answer.
  const bool isQuery = code == quorvel::kQueryInterfaceCode;
  *reply = isQuery ? queryReply_ : callReply_;
  return isQuery ? queryStatus_ : callStatus_;
}

// Registering a name twice replaces its object but lists the name twice.
quorvel::sp<FakeRemoteObject> FakeServiceManager::registerService(const std::string& name,
                                                                  const std::string& token) {
  const quorvel::String16 name16(name.c_str());
  auto object = quorvel::makeStrong<FakeRemoteObject>(name, calls_);
  object->answerQueryWith(quorvel::kOk, quorvel::String16(token.c_str()));
  objects_[name16] = object;
  listed_.push_back(name16);
  return object;
}

void FakeServiceManager::listWithoutRegistering(const std::string& name) {
  listed_.emplace_back(name.c_str());
}

// The lookup is logged before the search, so names that miss appear in the log too.
quorvel::sp<quorvel::IBinder> FakeServiceManager::lookupService(const quorvel::String16& name) {
  calls_->push_back("lookup " + utf8(name));
  const auto found = objects_.find(name);
  if (found == objects_.end()) return nullptr;
  return found->second;
}

// On success the base class does the listing, which the tests show as "list" followed by one
// lookup per name. On failure this logs "list" itself, empties out and returns the status.
quorvel::StatusCode FakeServiceManager::listNamedObjects(
    quorvel::Vector<quorvel::ListedService>* out) {
  if (listingStatus_ == quorvel::kOk) return ServiceManager::listNamedObjects(out);
  calls_->push_back("list");
  *out = quorvel::Vector<quorvel::ListedService>();
  return listingStatus_;
}

// Names come back in the order they were listed, not in the map's sorted order.
quorvel::Vector<quorvel::String16> FakeServiceManager::listServiceNames() {
  calls_->push_back("list");
  quorvel::Vector<quorvel::String16> names;
  for (const quorvel::String16& name : listed_) names.add(name);
  return names;
}

// Each word has its own heap string, so its characters stay at one address while words_ grows. A
// trailing null pointer ends argv, and argc leaves it out.
CommandLine::CommandLine(const std::vector<std::string>& words) {
  words_.push_back(std::make_unique<std::string>("tolvane"));
  for (const std::string& word : words) words_.push_back(std::make_unique<std::string>(word));
  for (const auto& word : words_) pointers_.push_back(word->data());
  pointers_.push_back(nullptr);
}

int FakePlatformTest::run(const std::vector<std::string>& words) {
  CommandLine line(words);
  const quorvel::sp<quorvel::ServiceManager> manager = manager_;
  return runTool(line.argc(), line.argv(), [&] { return manager; });
}

int FakePlatformTest::runWithoutManager(const std::vector<std::string>& words) {
  CommandLine line(words);
  return runTool(line.argc(), line.argv(), [] { return quorvel::sp<quorvel::ServiceManager>(); });
}

}  // namespace tolvane::testing
