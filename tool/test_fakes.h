// In-process stand-ins for the platform, for the tool's unit tests: a service
// manager and remote objects that record every call made to them (names
// looked up, codes, flags, the request's items, what standard output held at
// that moment) and answer with configured replies and statuses; a capture of
// the two text streams; a mutable command line. Single-threaded, test-only.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/client/service_manager.h"
#include "quorvel/ipc/ibinder.h"
#include "quorvel/ipc/parcel.h"
#include "quorvel/utils/status.h"
#include "quorvel/utils/string16.h"
#include "quorvel/utils/strong_pointer.h"

namespace tolvane::testing {

// Redirects both text streams to memory files for its lifetime (one shared
// file when combined), restoring them afterwards.
class CapturedStreams {
 public:
  explicit CapturedStreams(bool combined = false);
  ~CapturedStreams();
  CapturedStreams(const CapturedStreams&) = delete;
  CapturedStreams& operator=(const CapturedStreams&) = delete;

  // What each stream has handed to its file so far, without flushing: after
  // the driver returns this shows that it flushed. For combined capture out()
  // holds both streams.
  std::string out() const { return contents(outFd_); }
  std::string err() const { return contents(errFd_); }

 private:
  static std::string contents(int fd);

  int outFd_;
  int errFd_;
  int previousOut_;
  int previousErr_;
};

// Calls made to fakes, in order, across all of them: "lookup NAME",
// "list", "invoke NAME CODE".
using CallLog = std::vector<std::string>;

struct Invocation {
  uint32_t code = 0;
  uint32_t flags = 0;
  std::string request;           // the request's dump
  std::string outputBeforeCall;  // standard output the tool had flushed before the call
};

class FakeRemoteObject : public quorvel::IBinder {
 public:
  FakeRemoteObject(std::string name, CallLog* calls) : name_(std::move(name)), calls_(calls) {}

  // The interface query's answer: reply holds the token when status is kOk.
  void answerQueryWith(quorvel::StatusCode status, const quorvel::String16& token);
  // The query's reply as given, for replies that hold no leading string.
  void answerQueryWithReply(quorvel::StatusCode status, quorvel::Parcel reply);
  // Every other transaction's answer.
  void answerCallsWith(quorvel::StatusCode status, quorvel::Parcel reply);
  // Records, at each invocation, what standard output has handed to its
  // file (without flushing it).
  void watchOutput(const CapturedStreams* streams) { streams_ = streams; }

  quorvel::StatusCode invoke(uint32_t code, const quorvel::Parcel& request, quorvel::Parcel* reply,
                             uint32_t flags) override;

  const std::vector<Invocation>& invocations() const { return invocations_; }

 private:
  std::string name_;
  CallLog* calls_;
  const CapturedStreams* streams_ = nullptr;
  quorvel::StatusCode queryStatus_ = quorvel::kOk;
  quorvel::Parcel queryReply_;
  quorvel::StatusCode callStatus_ = quorvel::kOk;
  quorvel::Parcel callReply_;
  std::vector<Invocation> invocations_;
};

class FakeServiceManager : public quorvel::ServiceManager {
 public:
  explicit FakeServiceManager(CallLog* calls) : calls_(calls) {}

  // Registers a fake object answering the query with token and returns it.
  quorvel::sp<FakeRemoteObject> registerService(const std::string& name, const std::string& token);
  // Lists name without registering it, as when a service goes between the
  // listing and the lookup.
  void listWithoutRegistering(const std::string& name);

  // Makes every listing fail with status (kOk lists again).
  void failListingWith(quorvel::StatusCode status) { listingStatus_ = status; }

  quorvel::sp<quorvel::IBinder> lookupService(const quorvel::String16& name) override;
  quorvel::Vector<quorvel::String16> listServiceNames() override;
  using ServiceManager::listNamedObjects;
  [[nodiscard]] quorvel::StatusCode listNamedObjects(
      quorvel::Vector<quorvel::ListedService>* out) override;

 private:
  CallLog* calls_;
  quorvel::StatusCode listingStatus_ = quorvel::kOk;
  std::vector<quorvel::String16> listed_;
  std::map<quorvel::String16, quorvel::sp<FakeRemoteObject>> objects_;
};

// argv for the driver: "tolvane" then the words, in writable storage that
// lives as long as this object.
class CommandLine {
 public:
  explicit CommandLine(const std::vector<std::string>& words);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  int argc() const { return static_cast<int>(pointers_.size()) - 1; }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::unique_ptr<std::string>> words_;
  std::vector<char*> pointers_;
};

// A fixture that runs the driver against a fake service manager with both
// streams captured.
class FakePlatformTest : public ::testing::Test {
 protected:
  // Runs "tolvane WORDS..." and returns the exit status.
  int run(const std::vector<std::string>& words);
  int runWithoutManager(const std::vector<std::string>& words);

  std::string out() const { return streams_.out(); }
  std::string err() const { return streams_.err(); }

  CallLog calls_;
  quorvel::sp<FakeServiceManager> manager_ = quorvel::makeStrong<FakeServiceManager>(&calls_);
  CapturedStreams streams_;
};

}  // namespace tolvane::testing
