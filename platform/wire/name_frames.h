// The frames about service names: looking one up, listing them, registering
// one, and being told one was taken (layouts in wire_format.h, the pattern in
// frame_codec.h). Values; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/frame_codec.h"

namespace quorvel::wire {

struct LookupRequest {
  static constexpr FrameKind kKind = FrameKind::kLookup;
  std::u16string name;  // up to kMaxRequestStringUnits; validity is the manager's call

  void write(FrameWriter& writer) const;
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const LookupRequest&) const = default;
};

struct LookupReply {
  static constexpr FrameKind kKind = FrameKind::kLookupReply;
  int32_t status = kOk;
  uint64_t handle = 0;  // 0: not registered

  void write(FrameWriter& writer) const;
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const LookupReply&) const = default;
};

// kList, or kListHandles when withHandles.
struct ListRequest {
  bool withHandles = false;
  std::u16string after;  // empty: from the start

  FrameKind kind() const { return withHandles ? FrameKind::kListHandles : FrameKind::kList; }
  static bool isCarriedBy(FrameKind kind) {
    return kind == FrameKind::kList || kind == FrameKind::kListHandles;
  }
  void write(FrameWriter& writer) const;
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const ListRequest&) const = default;
};

struct ListedName {
  std::u16string name;
  uint64_t handle = 0;  // sent only in a kListHandlesReply

  bool operator==(const ListedName&) const = default;
};

// kListReply, or kListHandlesReply when withHandles.
struct ListReply {
  bool withHandles = false;
  int32_t status = kOk;
  bool more = false;  // the page was cut short: ask again after its last name
  std::vector<ListedName> names;

  // The bytes of a page without names, and what each name adds to it: the
  // manager fills a page up to its limit with these.
  static constexpr size_t kFixedBytes = 4 + 1 + 4;
  static size_t entryBytes(std::u16string_view name, bool withHandles) {
    return 4 + 2 * name.size() + (withHandles ? 8 : 0);
  }

  FrameKind kind() const {
    return withHandles ? FrameKind::kListHandlesReply : FrameKind::kListReply;
  }
  static bool isCarriedBy(FrameKind kind) {
    return kind == FrameKind::kListReply || kind == FrameKind::kListHandlesReply;
  }
  void write(FrameWriter& writer) const;
  // Names of up to kMaxNameUnits; the more flag is 0 or 1.
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const ListReply&) const = default;
};

// The manager's own kListReply or kListHandlesReply: the same bytes as a
// ListReply, written from names that stay where they are (the registry's),
// so a page of thousands of names costs no copy of each. The names must
// outlive it.
struct ListPageView {
  bool withHandles = false;
  int32_t status = kOk;
  bool more = false;
  std::vector<std::pair<std::u16string_view, uint64_t>> names;  // name, handle

  FrameKind kind() const {
    return withHandles ? FrameKind::kListHandlesReply : FrameKind::kListReply;
  }
  void write(FrameWriter& writer) const;
};

// A name its connection gives up; answered by a kRegisterReply.
struct UnregisterRequest {
  static constexpr FrameKind kKind = FrameKind::kUnregister;
  std::u16string name;  // up to kMaxRequestStringUnits; validity is the manager's call

  void write(FrameWriter& writer) const;
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const UnregisterRequest&) const = default;
};

// kRegister, or kRegisterReplacing when replacing.
struct RegisterRequest {
  bool replacing = false;
  uint64_t objectId = 0;
  std::u16string name;  // up to kMaxRequestStringUnits; validity is the manager's call

  FrameKind kind() const {
    return replacing ? FrameKind::kRegisterReplacing : FrameKind::kRegister;
  }
  static bool isCarriedBy(FrameKind kind) {
    return kind == FrameKind::kRegister || kind == FrameKind::kRegisterReplacing;
  }
  void write(FrameWriter& writer) const;
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const RegisterRequest&) const = default;
};

struct RegisterReply {
  static constexpr FrameKind kKind = FrameKind::kRegisterReply;
  int32_t status = kOk;

  void write(FrameWriter& writer) const;
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const RegisterReply&) const = default;
};

struct NameLost {
  static constexpr FrameKind kKind = FrameKind::kNameLost;
  std::u16string name;  // up to kMaxNameUnits
  int32_t status = kOk;

  void write(FrameWriter& writer) const;
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const NameLost&) const = default;
};

}  // namespace quorvel::wire
