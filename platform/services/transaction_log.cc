/*
 * Sends transaction log lines either to borrowed standard output or to a file opened for appending
 * and owned through UniqueFd. record() writes each line with its newline as a single buffer, and
 * transactionLogLine builds the text.
 */
#include "services/transaction_log.h"

#include <fcntl.h>
#include <unistd.h>

namespace quorvel::services {

StatusCode TransactionLog::open(const char* path, std::unique_ptr<TransactionLog>* log) {
  if (path == nullptr) {
    // The UniqueFd is left empty, so standard output is borrowed and never closed.
    log->reset(new TransactionLog(STDOUT_FILENO, UniqueFd()));
    return kOk;
  }
  UniqueFd fd(retryOnInterrupt(
      [&] { return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); }));
  if (!fd.valid()) return kBadValue;
  // The raw number is read before fd is moved into the object.
  const int raw = fd.get();
  log->reset(new TransactionLog(raw, std::move(fd)));
  return kOk;
}

void TransactionLog::record(const std::string& line) {
  // The newline joins the line in one buffer so both go out in the same write.
  const std::string whole = line + "\n";
  size_t written = 0;
  // A regular file takes the line in one write; the loop only matters for a
  // pipe that is nearly full.
  while (written < whole.size()) {
    const ssize_t n = retryOnInterrupt(
        [&] { return ::write(fd_, whole.data() + written, whole.size() - written); });
    // On an error or a zero-byte write the rest of the line is dropped; nothing is reported.
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

// For example, "beta", 0xFFFFFFFF, 17, 4294967295, 0 and "Parcel()" give "beta code=4294967295
// flags=17 uid=4294967295 pid=0 Parcel()".
std::string transactionLogLine(const std::string& name, uint32_t code, uint32_t flags,
                               uint32_t callerUid, int32_t callerPid,
                               const std::string& requestDump) {
  return name + " code=" + std::to_string(code) + " flags=" + std::to_string(flags) +
         " uid=" + std::to_string(callerUid) + " pid=" + std::to_string(callerPid) + " " +
         requestDump;
}

}  // namespace quorvel::services
