// Descriptor and blob items: what a parcel holds for them, who closes it, and
// how reads refuse items whose descriptor is missing or unsafe to read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "ipc/parcel_access.h"
#include "quorvel/ipc/parcel.h"
#include "quorvel/ipc/parcel_reader.h"
#include "quorvel/utils/status.h"

namespace quorvel {
namespace {

using Access = internal::ParcelAccess;
using Bytes = std::vector<uint8_t>;

// Not open means fcntl fails; isClosed also needs errno EBADF, so a failure for any other reason
// does not count as closed.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
bool isClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// On failure the EXPECT records it, and the ends come back holding -1.
Pipe makePipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// One read must return exactly count bytes; a short read fails the test, and the text keeps its
// zero padding.
std::string readAll(int fd, size_t count) {
  std::string text(count, '\0');
  EXPECT_EQ(::read(fd, text.data(), count), static_cast<ssize_t>(count));
  return text;
}

// A memory region holding bytes with the given seals added.
UniqueFd region(const std::string& bytes, int seals) {
  // MFD_ALLOW_SEALING is what lets seals be added at all. The bytes are written before sealing
  // because F_SEAL_WRITE would refuse the write afterwards; seals of 0 leaves the region unsealed.
  UniqueFd fd(::memfd_create("test-region", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  if (seals != 0) {
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0);
  }
  return fd;
}

// Tag 0x09, then the count in eight bytes, least significant first: blobItem(5) is {0x09, 5, 0, 0,
// 0, 0, 0, 0, 0}.
Bytes blobItem(uint64_t count) {
  Bytes item = {0x09};
  for (int i = 0; i < 8; ++i) item.push_back(static_cast<uint8_t>(count >> (8 * i)));
  return item;
}

// A parcel decoded from bytes, then given descriptors as a connection would.
Parcel received(const Bytes& bytes, std::vector<UniqueFd> fds) {
  Parcel parcel;
  (void)parcel.decode(bytes.data(), bytes.size());
  EXPECT_EQ(Access::adoptDescriptors(parcel, std::move(fds)), kOk);
  return parcel;
}

void fillToTheLimit(Parcel* parcel) {
  // Sized so this write succeeds but the tests that use it find no room for even a one-byte
  // descriptor item.
  const Bytes filler(kMaxParcelBytes - 5, 0);
  ASSERT_EQ(parcel->writeByteArray(filler.data(), filler.size()), kOk);
}

TEST(ParcelDescriptors, AWrittenDescriptorReadsBackAsTheSamePipe) {
  Pipe pipe = makePipe();
  ASSERT_EQ(::write(pipe.writeEnd.get(), "hello", 5), 5);
  Parcel parcel;
  ASSERT_EQ(parcel.writeFileDescriptor(pipe.readEnd.get()), kOk);
  EXPECT_TRUE(isOpen(pipe.readEnd.get()));  // the caller keeps its own
  // The descriptor travels beside the bytes: the encoding holds only the item's tag.
  EXPECT_EQ(parcel.encoded(), Bytes{0x08});
  EXPECT_EQ(parcel.descriptorCount(), 1u);

  int held = -1;
  // The parcel's own duplicate, not the caller's number. Both read one pipe, so taking "he" here
  // leaves "llo" for the owned copy below.
  ASSERT_EQ(parcel.readFileDescriptor(&held), kOk);
  EXPECT_NE(held, pipe.readEnd.get());
  EXPECT_EQ(readAll(held, 2), "he");
  // The read position counts items, not bytes.
  EXPECT_EQ(parcel.readPosition(), 1u);

  // A fresh reader starts at the first item, whatever the parcel's own position.
  ParcelReader in(parcel);
  int owned = -1;
  ASSERT_EQ(in.readOwnedFileDescriptor(&owned), kOk);
  // An owned read yields a new descriptor that the caller closes; ownedFd does that at the end of
  // the test.
  const UniqueFd ownedFd(owned);
  EXPECT_NE(owned, held);
  EXPECT_TRUE(::fcntl(owned, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(readAll(owned, 3), "llo");
}

TEST(ParcelDescriptors, AnOwnedDescriptorClosesWithTheLastParcelHoldingIt) {
  Pipe pipe = makePipe();
  // Released from the pipe so that only the parcel holds it.
  const int fd = pipe.readEnd.release();
  {
    Parcel parcel;
    ASSERT_EQ(parcel.writeOwnedFileDescriptor(fd), kOk);
    // The copy shares the held descriptor with the original, so closing waits for the last parcel.
    Parcel copy = parcel;
    int fromCopy = -1;
    ASSERT_EQ(copy.readFileDescriptor(&fromCopy), kOk);
    EXPECT_EQ(fromCopy, fd);  // shared, not duplicated
    // Dropping one holder leaves the descriptor open while the copy still has it.
    parcel = Parcel();
    EXPECT_TRUE(isOpen(fd));
    Parcel moved = std::move(copy);
    EXPECT_EQ(copy.descriptorCount(), 0u);  // NOLINT(bugprone-use-after-move): moved from is empty
    EXPECT_EQ(moved.descriptorCount(), 1u);
    EXPECT_TRUE(isOpen(fd));
  }
  // The moved-to parcel was the last holder; leaving the scope closed the descriptor.
  EXPECT_TRUE(isClosed(fd));
}

TEST(ParcelDescriptors, WritesThatFailWriteNothingAndCloseWhatTheyWereGiven) {
  Parcel full;
  fillToTheLimit(&full);
  const Bytes before = full.encoded();
  Pipe pipe = makePipe();
  // Refused before anything is duplicated, so the caller's descriptor stays open.
  EXPECT_EQ(full.writeFileDescriptor(pipe.readEnd.get()), kMessageTooLarge);
  EXPECT_TRUE(isOpen(pipe.readEnd.get()));
  const int given = pipe.writeEnd.release();
  // An owned descriptor is closed even when the write fails, since the parcel took it on the call.
  EXPECT_EQ(full.writeOwnedFileDescriptor(given), kMessageTooLarge);
  EXPECT_TRUE(isClosed(given));
  const uint8_t byte = 1;
  EXPECT_EQ(full.writeBlob(&byte, 1), kMessageTooLarge);
  EXPECT_EQ(full.encoded(), before);
  EXPECT_EQ(full.descriptorCount(), 0u);

  // Descriptors that are not open; the closed one is checked at once, before
  // its number can be reused.
  Parcel parcel;
  EXPECT_EQ(parcel.writeFileDescriptor(-1), kBadValue);
  EXPECT_EQ(parcel.writeOwnedFileDescriptor(-1), kBadValue);
  // No descriptor is opened between the reset and the writes, so the number cannot be reused.
  const int closed = pipe.readEnd.get();
  pipe.readEnd.reset();
  EXPECT_EQ(parcel.writeFileDescriptor(closed), kBadValue);
  EXPECT_EQ(parcel.writeOwnedFileDescriptor(closed), kBadValue);
  EXPECT_EQ(parcel.encodedSize(), 0u);

  // Counted before anything is read from the bytes pointer.
  EXPECT_EQ(parcel.writeBlob(&byte, kMaxBlobBytes + 1), kMessageTooLarge);
  // Only one byte lies behind the pointer; the count check must come first.
  EXPECT_EQ(parcel.encodedSize(), 0u);
}

// Lowers the process's descriptor limit to the lowest free number, so the
// next new descriptor fails with EMFILE; restores it when done.
class OutOfDescriptors {
 public:
  // dup(0) returns the lowest free number. Closing it and setting the soft limit to that number
  // leaves every lower number in use and forbids every higher one, so the next descriptor fails
  // with EMFILE. This relies on descriptor 0 being open.
  OutOfDescriptors() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  // Restores the saved limit, so later tests can open descriptors again.
  ~OutOfDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(ParcelDescriptors, RunningOutOfDescriptorsIsALimitNotABadValue) {
  Pipe pipe = makePipe();
  Parcel parcel;
  ASSERT_EQ(parcel.writeFileDescriptor(pipe.readEnd.get()), kOk);
  const uint8_t byte = 1;
  int fd = -1;
  {
    const OutOfDescriptors limit;
    // Duplicating, making a region and handing out an owned copy each need a new descriptor.
    EXPECT_EQ(parcel.writeFileDescriptor(pipe.writeEnd.get()), kLimitReached);
    EXPECT_EQ(parcel.writeBlob(&byte, 1), kLimitReached);
    EXPECT_EQ(parcel.readOwnedFileDescriptor(&fd), kLimitReached);
  }
  // The failed owned read left the position unmoved, and the failed writes left the bytes as they
  // were.
  EXPECT_EQ(parcel.readPosition(), 0u);
  EXPECT_EQ(parcel.encoded(), Bytes{0x08});
  ASSERT_EQ(parcel.readOwnedFileDescriptor(&fd), kOk);
  ::close(fd);
}

TEST(ParcelDescriptors, ReadsRefuseItemsWithoutTheirDescriptorAndOtherItems) {
  Parcel parcel;
  // An fd item and a blob item of count 5, decoded with no descriptors beside them.
  const Bytes bytes = {0x08, 0x09, 5, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(parcel.decode(bytes.data(), bytes.size()), kOk);  // bytes alone: no descriptors
  int fd = 7;
  Bytes blob = {1};
  EXPECT_EQ(parcel.readFileDescriptor(&fd), kBadValue);
  EXPECT_EQ(parcel.readOwnedFileDescriptor(&fd), kBadValue);
  EXPECT_EQ(parcel.readBlob(&blob), kBadValue);
  // Refused reads leave their outputs untouched.
  EXPECT_EQ(fd, 7);
  EXPECT_EQ(blob, Bytes{1});
  EXPECT_EQ(parcel.readPosition(), 0u);

  Parcel other;
  ASSERT_EQ(other.writeInt32(1), kOk);
  EXPECT_EQ(other.readFileDescriptor(&fd), kBadValue);
  EXPECT_EQ(other.readBlob(&blob), kBadValue);
  int32_t value = 0;
  ASSERT_EQ(other.readInt32(&value), kOk);
  // Past the last item there is nothing to read, and the refusal does not move the position.
  EXPECT_EQ(other.readFileDescriptor(&fd), kBadValue);  // at the end
  EXPECT_EQ(other.readPosition(), 1u);
}

TEST(ParcelDescriptors, BlobsRoundTripThroughASealedRegion) {
  // Large reads take fresh memory in huge pages where they can; an odd size
  // above that threshold, and a vector already larger than the blob, must
  // come back exact all the same.
  for (size_t size : {size_t{0}, size_t{5}, (size_t{4} << 20) + 3, size_t{16} << 20}) {
    SCOPED_TRACE(size);
    Bytes bytes(size);
    // The i / 4096 term changes the pattern from page to page, so misplaced pages would not
    // compare equal.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + i / 4096);
    Parcel parcel;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(parcel.writeBlob(bytes.data(), bytes.size()), kOk);
    const auto written = std::chrono::steady_clock::now();
    Bytes back;
    ASSERT_EQ(parcel.readBlob(&back), kOk);
    const auto read = std::chrono::steady_clock::now();
    EXPECT_EQ(back, bytes);
    // A megabyte larger and filled with 0xEE: the read must shrink it to the blob's exact size.
    Bytes stale(size + (1 << 20), 0xEE);
    parcel.rewind();
    ASSERT_EQ(parcel.readBlob(&stale), kOk);
    EXPECT_EQ(stale, bytes);
    // The bytes themselves live in the region; the parcel's encoding is only the blob item's
    // header.
    EXPECT_EQ(parcel.encoded(), blobItem(size));
    using Micros = std::chrono::microseconds;
    RecordProperty("write_us_" + std::to_string(size),
                   static_cast<int>(std::chrono::duration_cast<Micros>(written - start).count()));
    RecordProperty("read_us_" + std::to_string(size),
                   static_cast<int>(std::chrono::duration_cast<Micros>(read - written).count()));

    const int fd = Access::descriptors(parcel).at(0)->get();
    const int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    // F_SEAL_SEAL is also expected, so no further seal can be added or removed.
    EXPECT_EQ(::fcntl(fd, F_GET_SEALS) & seals, seals);
  }
}

TEST(ParcelDescriptors, ReadBlobRefusesARegionItsWriterCouldStillChange) {
  const int allSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  struct Case {
    const char* what;
    std::string bytes;
    int seals;
  };
  // Each case either lacks one of the three seals or is shorter than the item's count of 5.
  const Case cases[] = {
      {"not sealed", "hello", 0},
      {"may still shrink", "hello", F_SEAL_GROW | F_SEAL_WRITE},
      {"may still be written", "hello", F_SEAL_SHRINK | F_SEAL_GROW},
      {"may still grow", "hello", F_SEAL_SHRINK | F_SEAL_WRITE},
      {"shorter than its count", "hel", allSeals},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<UniqueFd> fds;
    fds.push_back(region(c.bytes, c.seals));
    Parcel parcel = received(blobItem(5), std::move(fds));
    Bytes back;
    EXPECT_EQ(parcel.readBlob(&back), kBadValue);
    EXPECT_EQ(parcel.readPosition(), 0u);
  }
  std::vector<UniqueFd> sealed;
  // Longer than its count is accepted: only the first 5 bytes are read.
  sealed.push_back(region("hello!", allSeals));  // longer than its count is fine
  Parcel parcel = received(blobItem(5), std::move(sealed));
  Bytes back;
  // A reader that takes less is refused before anything is read.
  EXPECT_EQ(parcel.readBlob(&back, 4), kMessageTooLarge);
  EXPECT_EQ(parcel.readPosition(), 0u);
  EXPECT_TRUE(back.empty());
  ASSERT_EQ(parcel.readBlob(&back, 5), kOk);
  EXPECT_EQ(std::string(back.begin(), back.end()), "hello");

  // Sealed, but open for writing only: nothing can be read through it.
  const UniqueFd readable = region("hello", allSeals);
  const std::string path = "/proc/self/fd/" + std::to_string(readable.get());
  std::vector<UniqueFd> writeOnly;
  // Reopening through /proc gives a second, write-only open of the same region; the seals are
  // shared, but nothing can be read through it.
  writeOnly.emplace_back(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writeOnly.back().valid());
  Parcel withWriteOnly = received(blobItem(5), std::move(writeOnly));
  EXPECT_EQ(withWriteOnly.readBlob(&back), kBadValue);
  EXPECT_EQ(withWriteOnly.readPosition(), 0u);

  std::vector<UniqueFd> notARegion;
  notARegion.push_back(std::move(makePipe().readEnd));
  // A pipe is not a region, so even a count of 0 is refused.
  Parcel withPipe = received(blobItem(0), std::move(notARegion));
  EXPECT_EQ(withPipe.readBlob(&back), kBadValue);
}

TEST(ParcelDescriptors, AppendRemainingItemsCarriesTheDescriptorsOfTheAppendedItems) {
  Pipe a = makePipe();
  Pipe b = makePipe();
  Pipe c = makePipe();
  Parcel source;
  const uint8_t xy[] = {'x', 'y'};
  // Source items: fd a, i32 1, a blob, then fd b. The parcel holds a's duplicate, the blob's
  // region and b's duplicate, in that order.
  ASSERT_EQ(source.writeFileDescriptor(a.readEnd.get()), kOk);
  ASSERT_EQ(source.writeInt32(1), kOk);
  ASSERT_EQ(source.writeBlob(xy, 2), kOk);
  ASSERT_EQ(source.writeFileDescriptor(b.readEnd.get()), kOk);
  const auto& held = Access::descriptors(source);

  ParcelReader reader(source);
  int first = -1;
  int32_t one = 0;
  ASSERT_EQ(reader.readFileDescriptor(&first), kOk);
  ASSERT_EQ(reader.readInt32(&one), kOk);
  // The parcel and the reader are both moved past the first two items, so each append overload
  // starts at the blob.
  ASSERT_EQ(source.readFileDescriptor(&first), kOk);
  ASSERT_EQ(source.readInt32(&one), kOk);

  for (bool fromReader : {false, true}) {
    SCOPED_TRACE(fromReader ? "from a reader" : "from the parcel");
    Parcel target;
    ASSERT_EQ(target.writeFileDescriptor(c.readEnd.get()), kOk);
    ASSERT_EQ(
        fromReader ? target.appendRemainingItems(reader) : target.appendRemainingItems(source),
        kOk);
    const auto& carried = Access::descriptors(target);
    // c's duplicate, then the blob's region and b's, which are the very entries source holds.
    ASSERT_EQ(carried.size(), 3u);
    EXPECT_EQ(carried[1], held[1]);  // the blob's region, shared
    EXPECT_EQ(carried[2], held[2]);
    int fd = -1;
    Bytes blob;
    ASSERT_EQ(target.readFileDescriptor(&fd), kOk);
    ASSERT_EQ(target.readBlob(&blob), kOk);
    EXPECT_EQ(blob, Bytes(xy, xy + 2));
    ASSERT_EQ(target.readFileDescriptor(&fd), kOk);
    // The third fd item reads back b's descriptor: the entry shared with source, not another
    // duplicate.
    EXPECT_EQ(fd, held[2]->get());
  }
}

TEST(ParcelDescriptors, ItemsWithoutDescriptorsDoNotShiftTheOnesWrittenAfterThem) {
  Parcel source;
  // One fd item with no descriptor beside it.
  const Bytes bare = {0x08};
  ASSERT_EQ(source.decode(bare.data(), bare.size()), kOk);
  Pipe pipe = makePipe();
  Parcel target;
  // Source holds no descriptors, so nothing is carried. The write below first pads an empty entry
  // for the bare item, so the pipe belongs to the second fd item.
  ASSERT_EQ(target.appendRemainingItems(source), kOk);
  ASSERT_EQ(target.writeFileDescriptor(pipe.readEnd.get()), kOk);
  EXPECT_EQ(target.toString(), "Parcel(fd, fd pipe)");
  // Empty entries are not counted.
  EXPECT_EQ(target.descriptorCount(), 1u);
  int fd = -1;
  // The first fd item is the one with no descriptor.
  EXPECT_EQ(target.readFileDescriptor(&fd), kBadValue);
}

TEST(ParcelDescriptors, AdoptDescriptorsNeedsExactlyOneForEachDescriptorItem) {
  // Two descriptor items, then damage hiding a third.
  const Bytes bytes = {0x08, 0x02, 1, 0, 0, 0, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x08};
  // Only 2 matches the two readable descriptor items; the third fd item, past the damage, is not
  // counted.
  for (size_t count : {0u, 1u, 3u, 2u}) {
    SCOPED_TRACE(count);
    std::vector<UniqueFd> fds;
    std::vector<int> numbers;
    for (size_t i = 0; i < count; ++i) {
      fds.push_back(region("", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE));
      numbers.push_back(fds.back().get());
    }
    Parcel parcel;
    ASSERT_EQ(parcel.decode(bytes.data(), bytes.size()), kMalformedMessage);
    const StatusCode status = Access::adoptDescriptors(parcel, std::move(fds));
    if (count == 2) {
      EXPECT_EQ(status, kOk);
      EXPECT_EQ(parcel.descriptorCount(), 2u);
      // Adopted descriptors sit beside the valid items; the damage still shows.
      EXPECT_EQ(parcel.toString(), "Parcel(fd memory, i32 1, blob[0], <malformed at byte 15>)");
    } else {
      EXPECT_EQ(status, kMalformedMessage);
      EXPECT_EQ(parcel.descriptorCount(), 0u);
      for (int fd : numbers) EXPECT_TRUE(isClosed(fd)) << fd;
    }
  }
}

TEST(ParcelDescriptors, ADamagedParcelTakesNoDescriptorsItsItemsCouldBeMistakenFor) {
  // An i32 item cut short: bytes written after it would complete it, so a
  // descriptor written there would belong to no item, and a later one to
  // the wrong item.
  const Bytes truncated = {static_cast<uint8_t>(ItemType::kInt32), 1, 2};
  Parcel damaged;
  ASSERT_EQ(damaged.decode(truncated.data(), truncated.size()), kMalformedMessage);
  // Damage is checked after duplicating descriptor 0; the duplicate is dropped along with the
  // refusal.
  EXPECT_EQ(damaged.writeFileDescriptor(0), kBadValue);
  const Bytes blob = {1, 2, 3};
  EXPECT_EQ(damaged.writeBlob(blob.data(), blob.size()), kBadValue);
  Parcel source;
  ASSERT_EQ(source.writeFileDescriptor(0), kOk);
  // The bytes are still appended behind the damage, but carryDescriptors refuses to bring a
  // descriptor along.
  ASSERT_EQ(damaged.appendRemainingItems(source), kOk);
  EXPECT_EQ(damaged.descriptorCount(), 0u);
  EXPECT_TRUE(Access::descriptors(damaged).empty());
}

TEST(ParcelDescriptors, DescriptorItemCountCountsValidItemsUpToTheDamage) {
  struct Case {
    const char* what;
    Bytes bytes;
    size_t expected;
  };
  // One more than the largest count allowed: such an item is not valid, so it is not counted.
  Bytes tooLarge = blobItem(kMaxBlobBytes + 1);
  const Case cases[] = {
      {"empty", {}, 0},
      {"one fd", {0x08}, 1},
      {"fd and blob", {0x08, 0x09, 4, 0, 0, 0, 0, 0, 0, 0}, 2},
      {"among other items", {0x02, 1, 0, 0, 0, 0x08, 0x06, 1, 0, 0, 0, 0x08, 0x08}, 2},
      {"stops at damage", {0x08, 0xFF, 0x08}, 1},
      {"truncated blob count", {0x08, 0x09, 1, 0, 0}, 1},
      {"largest blob", blobItem(kMaxBlobBytes), 1},
      {"blob beyond the largest", tooLarge, 0},
      {"tag inside a payload", {0x06, 2, 0, 0, 0, 0x08, 0x09}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Access::descriptorItemCount(c.bytes.data(), c.bytes.size()), c.expected);
  }
  Parcel parcel;
  // The same oversized blob makes decode report damage, leaving no valid items.
  EXPECT_EQ(parcel.decode(tooLarge.data(), tooLarge.size()), kMalformedMessage);
  EXPECT_EQ(parcel.itemCount(), 0u);
}

}  // namespace
}  // namespace quorvel
