// Parcel: an ordered container of typed items, the body of every request and
// reply. Items are appended with the write operations and read back in order
// from a read position. A parcel is a value (copyable, movable); not safe for
// concurrent mutation.
//
// A parcel holds a strong reference to every object written into it, and a
// parcel a connection received to every object its items stand for, so an
// object stays alive at least as long as a parcel that carries it.
//
// A parcel also holds the file descriptors its descriptor items stand for;
// copies share them, and a descriptor is closed when the last parcel holding
// it goes.
//
// A parcel decoded from untrusted bytes keeps every item it could read; when
// the bytes were malformed it remembers where the damage starts, reads stop
// there, and print() shows a marker in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/utils/export.h"
#include "quorvel/utils/status.h"
#include "quorvel/utils/string16.h"
#include "quorvel/utils/strong_pointer.h"

namespace quorvel {

class IBinder;
class ParcelReader;
class TextOutput;
class UniqueFd;
namespace parcel_items {
struct ItemView;
}
namespace internal {
struct ParcelAccess;
}

// The largest encoded parcel accepted anywhere: when writing and when decoding.
inline constexpr size_t kMaxParcelBytes = 1024 * 1024;
// The largest blob: its bytes travel in a memory region beside the parcel,
// so they are bounded by what a receiver is willing to map and copy.
inline constexpr size_t kMaxBlobBytes = 256 * 1024 * 1024;

enum class ItemType : uint8_t {
  kNone = 0,  // no item at the read position (end of data or damage)
  kInterfaceToken = 1,
  kInt32 = 2,
  kInt64 = 3,
  kString16 = 4,
  kObject = 5,  // object reference: a handle, 0 for null
  kBytes = 6,
  // An object of the process that wrote or receives the parcel, by the id
  // that process chose for it (never 0).
  kLocalObject = 7,
  // Descriptor items: the k-th of them (fds and blobs together) stands for
  // the k-th descriptor the parcel holds.
  kFileDescriptor = 8,
  kBlob = 9,  // a sealed memory region holding the bytes, by its byte count
};

class QUORVEL_EXPORT Parcel {
 public:
  // Out of line: the objects a parcel holds are complete only in the library.
  Parcel();
  ~Parcel();
  Parcel(const Parcel& other);
  Parcel& operator=(const Parcel& other);
  Parcel(Parcel&& other) noexcept;
  Parcel& operator=(Parcel&& other) noexcept;

  // Writes append one item. Each fails with kMessageTooLarge, writing
  // nothing, when the encoded parcel would exceed kMaxParcelBytes.
  [[nodiscard]] StatusCode writeInterfaceToken(const String16& token);
  [[nodiscard]] StatusCode writeInt32(int32_t value);
  [[nodiscard]] StatusCode writeInt64(int64_t value);
  [[nodiscard]] StatusCode writeString16(const String16& text);
  // A null reference writes a null object item; a remote object writes its
  // handle; an object of this process (a ServiceObject) writes its id, and
  // the process that receives the parcel gets an object it can call. An
  // object that is neither is refused with kBadValue.
  [[nodiscard]] StatusCode writeStrongBinder(const sp<IBinder>& object);
  [[nodiscard]] StatusCode writeObjectHandle(uint64_t handle);
  [[nodiscard]] StatusCode writeByteArray(const uint8_t* bytes, size_t count);
  // Writes a descriptor item holding a duplicate of fd; the caller keeps fd.
  // The duplicate shares fd's open file (its offset and status flags) as
  // the receiver's does. kBadValue when fd is not open or the parcel is
  // damaged (its descriptor items could no longer be told apart),
  // kLimitReached when the process is out of descriptors.
  [[nodiscard]] StatusCode writeFileDescriptor(int fd);
  // The same, taking fd over: the parcel closes it when its last holder
  // goes. On any failure fd is closed at once.
  [[nodiscard]] StatusCode writeOwnedFileDescriptor(int fd);
  // Writes a blob item: the bytes go into a new memory region, sealed so
  // that nobody can change them, which the parcel holds. For payloads beyond
  // what a parcel carries as bytes. kMessageTooLarge above kMaxBlobBytes,
  // kNoMemory when the region cannot be made or filled, kLimitReached when
  // the process is out of descriptors, kBadValue in a damaged parcel.
  [[nodiscard]] StatusCode writeBlob(const uint8_t* bytes, size_t count);
  // Appends source's items from its read position to its end (or to its
  // damage), unchanged, with the descriptors those items stand for.
  [[nodiscard]] StatusCode appendRemainingItems(const Parcel& source);
  // The same from a reader's position in its parcel.
  [[nodiscard]] StatusCode appendRemainingItems(const ParcelReader& source);

  // Type of the item at the read position; kNone at the end or at damage.
  ItemType nextItemType() const;
  // Each read consumes one item of its type. On a type mismatch, the end or
  // damage it returns kBadValue and leaves the read position where it was.
  // A const parcel is read with a ParcelReader (quorvel/ipc/parcel_reader.h).
  [[nodiscard]] StatusCode readInterfaceToken(String16* token);
  [[nodiscard]] StatusCode readInt32(int32_t* value);
  [[nodiscard]] StatusCode readInt64(int64_t* value);
  [[nodiscard]] StatusCode readString16(String16* text);
  [[nodiscard]] StatusCode readObjectHandle(uint64_t* handle);
  [[nodiscard]] StatusCode readByteArray(std::vector<uint8_t>* bytes);
  // The object an object item stands for: null for a null reference; for
  // any other, the object written (a parcel built here) or the one the
  // connection made of it (a parcel received: a remote object to call, or
  // this process's own object when it comes back). kBadValue for another
  // item, or an object item with no object behind it (a bare handle).
  [[nodiscard]] StatusCode readStrongBinder(sp<IBinder>* object);
  // The descriptor of a descriptor item, still owned by the parcel: valid
  // while this parcel or a copy of it lives; the caller must not close it.
  // kBadValue also for an item the parcel holds no descriptor for (a parcel
  // decoded from bytes alone).
  [[nodiscard]] StatusCode readFileDescriptor(int* fd);
  // The same as a duplicate the caller owns and must close; kLimitReached
  // (nothing read) when the process is out of descriptors.
  [[nodiscard]] StatusCode readOwnedFileDescriptor(int* fd);
  // Copies a blob's bytes out. kBadValue also when the parcel holds no
  // region for it, or a region that is not sealed against writing, shrinking
  // and growing, or is shorter than the blob. bytes' capacity is reused:
  // most of the time of a large read goes to faulting in fresh memory.
  [[nodiscard]] StatusCode readBlob(std::vector<uint8_t>* bytes);
  // The same for a reader that takes at most maxBytes: a larger blob is
  // kMessageTooLarge before anything is allocated (position unchanged).
  [[nodiscard]] StatusCode readBlob(std::vector<uint8_t>* bytes, size_t maxBytes);
  // The next item as a 16-bit string; an empty string (position unchanged)
  // when the next item is not one.
  String16 readString16();

  // Number of items before the read position; restart reading from item 0.
  size_t readPosition() const { return readItems_; }
  void rewind();

  size_t itemCount() const;
  // Descriptors the parcel holds (for its fd and blob items).
  size_t descriptorCount() const;
  size_t encodedSize() const { return bytes_.size(); }
  bool isDamaged() const { return validBytes_ < bytes_.size(); }

  // The wire form (docs/protocol.md gives the layout); exactly encodedSize() bytes.
  const std::vector<uint8_t>& encoded() const { return bytes_; }
  // Replaces this parcel's contents with items decoded from untrusted bytes.
  // Returns kOk, kMessageTooLarge (nothing kept) or kMalformedMessage (the
  // items before the damage kept, the damage remembered).
  [[nodiscard]] StatusCode decode(const uint8_t* bytes, size_t count);
  // One line, no newline: "Parcel(token \"demo.IEcho\", i32 7, s16 \"hi\", null)".
  // flags are reserved and must be 0.
  void print(TextOutput& out, uint32_t flags) const;
  // The same text as print(), as a string.
  std::string toString() const;

 private:
  friend struct internal::ParcelAccess;  // the runtime's own code; see platform/ipc/parcel_access.h

  [[nodiscard]] QUORVEL_INTERNAL StatusCode writeStringItem(ItemType type, const String16& text);
  [[nodiscard]] QUORVEL_INTERNAL StatusCode appendValidItems(const Parcel& source, size_t from,
                                                             size_t itemsBefore);
  QUORVEL_INTERNAL void carryDescriptors(const Parcel& source, size_t from);
  [[nodiscard]] QUORVEL_INTERNAL StatusCode writeDescriptorItem(ItemType type, uint64_t count,
                                                                UniqueFd fd);
  QUORVEL_INTERNAL void alignDescriptors();
  // Returns how many of the items it found name an object (what decoding a
  // received parcel wants to know; other callers need not look).
  QUORVEL_INTERNAL size_t extendValidPrefix();
  QUORVEL_INTERNAL void extendPastWrittenItem(size_t itemBytes, ItemType type);
  QUORVEL_INTERNAL void extendPastWholeItems(size_t bytes, size_t items, size_t descriptorItems);
  // Empty, with no read position, its buffer given back.
  QUORVEL_INTERNAL void reset();
  QUORVEL_INTERNAL void appendDescription(std::string* line) const;

  std::vector<uint8_t> bytes_;
  // The objects behind the object items, for those the parcel has one of.
  std::vector<sp<IBinder>> objects_;
  // descriptors_[k] is the descriptor of the k-th descriptor item; an empty
  // UniqueFd where the parcel has none for its item (see alignDescriptors).
  std::vector<std::shared_ptr<UniqueFd>> descriptors_;
  size_t validBytes_ = 0;            // bytes_[0, validBytes_) holds whole, valid items
  size_t readOffset_ = 0;            // byte offset of the next item to read
  size_t readItems_ = 0;             // items before readOffset_
  size_t validItems_ = 0;            // items in bytes_[0, validBytes_)
  size_t validDescriptorItems_ = 0;  // the descriptor items among them
};

}  // namespace quorvel
