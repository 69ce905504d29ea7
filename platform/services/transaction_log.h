// TransactionLog: where the test service records each transaction it
// receives, one line per write(2) on a descriptor opened for appending, so
// several processes may share one file without their lines mixing. Owns the
// file it opened (standard output is borrowed). Single-threaded.
#pragma once

#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "quorvel/utils/status.h"

namespace quorvel::services {

class TransactionLog {
 public:
  // Opens path for appending (creating it), or standard output when path is
  // null. kBadValue when the file cannot be opened.
  [[nodiscard]] static StatusCode open(const char* path, std::unique_ptr<TransactionLog>* log);

  // Writes line and a newline in one write. Failures are ignored: the log
  // must not change how the service answers.
  void record(const std::string& line);

 private:
  explicit TransactionLog(int fd, UniqueFd owned) : fd_(fd), owned_(std::move(owned)) {}

  int fd_;
  UniqueFd owned_;
};

// The log line for one transaction:
// "NAME code=CODE flags=FLAGS uid=UID pid=PID DUMP", the caller as the
// manager named it (uid=4294967295 pid=0 when it named nobody).
std::string transactionLogLine(const std::string& name, uint32_t code, uint32_t flags,
                               uint32_t callerUid, int32_t callerPid,
                               const std::string& requestDump);

}  // namespace quorvel::services
