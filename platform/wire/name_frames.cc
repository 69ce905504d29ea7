/*
 * Encodes and decodes the name-service frames. Kinds sharing a layout share a struct, and read()
 * sets withHandles or replacing from the kind argument, not the payload. Both list-reply types
 * write through one template so their layouts stay identical. Request strings are capped at
 * kMaxRequestStringUnits, names in replies at kMaxNameUnits.
 */
#include "wire/name_frames.h"

#include <utility>

namespace quorvel::wire {

namespace {

// One layout for a page of owned names and one of borrowed ones: entryOf
// gives each entry as (a view of its name, handle).
template <typename Entries, typename EntryOf>
void writeListPage(FrameWriter& writer, bool withHandles, int32_t status, bool more,
                   const Entries& entries, EntryOf entryOf) {
  // Status, a 1 or 0 more flag, the entry count, then each name followed by its 8-byte handle only
  // when withHandles.
  writer.i32(status).u8(more ? 1 : 0).u32(static_cast<uint32_t>(entries.size()));
  for (const auto& entry : entries) {
    // ListPageView's entries pass through unchanged, so they must already unpack into a name and a
    // handle.
    const auto [name, handle] = entryOf(entry);
    writer.string(name);
    if (withHandles) writer.u64(handle);
  }
}

}  // namespace

void LookupRequest::write(FrameWriter& writer) const { writer.string(name); }

bool LookupRequest::read(FrameKind, PayloadReader& reader) {
  return reader.string(&name, kMaxRequestStringUnits) && reader.atEnd();
}

void LookupReply::write(FrameWriter& writer) const { writer.i32(status).u64(handle); }

bool LookupReply::read(FrameKind, PayloadReader& reader) {
  return reader.i32(&status) && reader.u64(&handle) && reader.atEnd();
}

void ListRequest::write(FrameWriter& writer) const { writer.string(after); }

bool ListRequest::read(FrameKind kind, PayloadReader& reader) {
  // Any kind other than kListHandles reads as a plain list.
  withHandles = kind == FrameKind::kListHandles;
  return reader.string(&after, kMaxRequestStringUnits) && reader.atEnd();
}

void ListReply::write(FrameWriter& writer) const {
  writeListPage(writer, withHandles, status, more, names, [](const ListedName& listed) {
    return std::pair(std::u16string_view(listed.name), listed.handle);
  });
}

void ListPageView::write(FrameWriter& writer) const {
  writeListPage(writer, withHandles, status, more, names, [](const auto& entry) { return entry; });
}

bool ListReply::read(FrameKind kind, PayloadReader& reader) {
  // Whether a handle follows each name comes only from the reply kind.
  withHandles = kind == FrameKind::kListHandlesReply;
  uint8_t moreFlag = 0;
  uint32_t count = 0;
  if (!reader.i32(&status) || !reader.u8(&moreFlag) || !reader.u32(&count) || moreFlag > 1) {
    return false;
  }
  more = moreFlag == 1;
  // Each name takes at least its count: a count beyond the bytes is refused
  // at once, and names are added only as they are read.
  if (count > reader.remaining() / 4) return false;
  names.clear();
  for (uint32_t i = 0; i < count; ++i) {
    ListedName listed;
    if (!reader.string(&listed.name, kMaxNameUnits)) return false;
    if (withHandles && !reader.u64(&listed.handle)) return false;
    names.push_back(std::move(listed));
  }
  return reader.atEnd();
}

void UnregisterRequest::write(FrameWriter& writer) const { writer.string(name); }

bool UnregisterRequest::read(FrameKind, PayloadReader& reader) {
  return reader.string(&name, kMaxRequestStringUnits) && reader.atEnd();
}

void RegisterRequest::write(FrameWriter& writer) const { writer.u64(objectId).string(name); }

bool RegisterRequest::read(FrameKind kind, PayloadReader& reader) {
  // Any other kind read here leaves replacing false; the payload is the same either way.
  replacing = kind == FrameKind::kRegisterReplacing;
  return reader.u64(&objectId) && reader.string(&name, kMaxRequestStringUnits) && reader.atEnd();
}

void RegisterReply::write(FrameWriter& writer) const { writer.i32(status); }

bool RegisterReply::read(FrameKind, PayloadReader& reader) {
  return reader.i32(&status) && reader.atEnd();
}

void NameLost::write(FrameWriter& writer) const { writer.string(name).i32(status); }

bool NameLost::read(FrameKind, PayloadReader& reader) {
  // Unlike the request frames, the name is capped at kMaxNameUnits, as in list replies.
  return reader.string(&name, kMaxNameUnits) && reader.i32(&status) && reader.atEnd();
}

}  // namespace quorvel::wire
