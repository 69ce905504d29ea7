#include "ipc/descriptor_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

namespace quorvel::descriptor_io {
namespace {

constexpr int kRegionSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

constexpr size_t kHugePageBytes = size_t{2} << 20;
// From here on a buffer is given huge pages where the kernel offers them.
constexpr size_t kHugePagesFrom = 2 * kHugePageBytes;

// Room for count bytes in *bytes. Fresh memory is faulted in a page at a
// time as it is first written, and under some hypervisors every fault traps
// (16 MiB took 42 ms to fault in 4 KiB pages, 1 ms in huge pages): so a
// large fresh buffer asks for huge pages before it is touched. Advice only:
// where transparent huge pages are off, nothing changes.
void resizeForCopy(std::vector<uint8_t>* bytes, size_t count) {
  if (count < kHugePagesFrom || bytes->capacity() >= count) {
    bytes->resize(count);
    return;
  }
  std::vector<uint8_t> fresh;
  fresh.reserve(count);
  const auto start = reinterpret_cast<uintptr_t>(fresh.data());
  const uintptr_t first = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const uintptr_t end = (start + count) & ~(kHugePageBytes - 1);
  if (first < end) {
    (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  }
  fresh.resize(count);
  bytes->swap(fresh);
}

// Fills a fresh region with pwrite: for 16 MiB it measured about twice as
// fast as mapping the region writable and copying into the mapping.
bool fillRegion(int fd, const uint8_t* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t written = retryOnInterrupt(
        [&] { return ::pwrite(fd, bytes + done, count - done, static_cast<off_t>(done)); });
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

StatusCode duplicate(int fd, UniqueFd* copy) {
  if (fd < 0) return kBadValue;
  UniqueFd duplicated(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!duplicated.valid()) return outOfDescriptors(errno) ? kLimitReached : kBadValue;
  *copy = std::move(duplicated);
  return kOk;
}

StatusCode makeSealedRegion(const uint8_t* bytes, size_t count, UniqueFd* region) {
  UniqueFd fd(::memfd_create("quorvel-blob", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return outOfDescriptors(errno) ? kLimitReached : kNoMemory;
  if (retryOnInterrupt([&] { return ::ftruncate(fd.get(), static_cast<off_t>(count)); }) != 0 ||
      !fillRegion(fd.get(), bytes, count) ||
      ::fcntl(fd.get(), F_ADD_SEALS, kRegionSeals | F_SEAL_SEAL) != 0) {
    return kNoMemory;
  }
  *region = std::move(fd);
  return kOk;
}

StatusCode copySealedRegion(int region, size_t count, std::vector<uint8_t>* bytes) {
  const int seals = ::fcntl(region, F_GET_SEALS);
  // Open for writing only, it cannot be read: refused before the bytes are
  // allocated for it.
  const int access = ::fcntl(region, F_GETFL);
  struct stat status {};
  if (seals == -1 || (seals & kRegionSeals) != kRegionSeals || access == -1 ||
      (access & O_ACCMODE) == O_WRONLY || ::fstat(region, &status) != 0 ||
      static_cast<uint64_t>(status.st_size) < count) {
    return kBadValue;
  }
  if (count == 0) {
    bytes->clear();
    return kOk;
  }
  // Read, not mapped: holes in a sparse region read as zeros without the
  // reader allocating pages for them, and a region of huge pages needs no
  // mapping rounded to their size. Most of the time goes to faulting in the
  // caller's fresh vector.
  resizeForCopy(bytes, count);
  for (size_t done = 0; done < count;) {
    const ssize_t got = retryOnInterrupt([&] {
      return ::pread(region, bytes->data() + done, count - done, static_cast<off_t>(done));
    });
    if (got <= 0) {
      bytes->clear();
      return got == 0 ? kBadValue : kNoMemory;
    }
    done += static_cast<size_t>(got);
  }
  return kOk;
}

const char* kindOf(int fd) {
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) return nullptr;
  if (S_ISFIFO(status.st_mode)) return "pipe";
  if (S_ISSOCK(status.st_mode)) return "socket";
  if (S_ISREG(status.st_mode)) return ::fcntl(fd, F_GET_SEALS) != -1 ? "memory" : "file";
  if (S_ISDIR(status.st_mode)) return "directory";
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "device";
  return "other";
}

}  // namespace quorvel::descriptor_io
