#include "client/remote_service_manager.h"

#include "client/remote_object.h"

namespace quorvel {
namespace {

// More names than any manager holds: a peer that keeps paging beyond this is
// not a manager, and the listing stops instead of growing without bound.
constexpr size_t kMaxListedNames = 1 << 20;

// Reads a kListReply payload (a kListHandlesReply when handles is not null)
// into names; each page must continue after the last name already held, so a
// confused peer cannot make the listing loop.
StatusCode readListPage(const Frame& frame, const String16& after, std::vector<String16>* names,
                        std::vector<uint64_t>* handles, bool* more) {
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  int32_t status = kOk;
  uint8_t moreFlag = 0;
  uint32_t count = 0;
  if (!reader.i32(&status) || !reader.u8(&moreFlag) || !reader.u32(&count)) {
    return kMalformedMessage;
  }
  if (status != kOk) return status;
  String16 previous = after;
  for (uint32_t i = 0; i < count; ++i) {
    std::u16string name;
    if (!reader.string(&name, wire::kMaxNameUnits)) return kMalformedMessage;
    uint64_t handle = 0;
    if (handles != nullptr && !reader.u64(&handle)) return kMalformedMessage;
    String16 current(std::move(name));
    if (!(previous < current)) return kMalformedMessage;
    names->push_back(current);
    if (handles != nullptr) handles->push_back(handle);
    previous = std::move(current);
  }
  *more = moreFlag != 0;
  if (*more && count == 0) return kMalformedMessage;
  return names->size() > kMaxListedNames ? kLimitReached : kOk;
}

}  // namespace

sp<IBinder> RemoteServiceManager::lookupService(const String16& name) {
  if (!wire::isValidServiceName(name.units())) return nullptr;
  Frame frame;
  const StatusCode sent = connection_->request(
      wire::FrameKind::kLookup, wire::FrameKind::kLookupReply,
      [&](wire::FrameWriter& writer) { writer.string(name); }, &frame);
  if (sent != kOk) return nullptr;
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  int32_t status = kOk;
  uint64_t handle = 0;
  if (!reader.i32(&status) || !reader.u64(&handle) || status != kOk || handle == 0) return nullptr;
  return sp<IBinder>(new RemoteObject(connection_, handle));
}

Vector<String16> RemoteServiceManager::listServiceNames() {
  std::vector<String16> names;
  if (!listAll(&names, nullptr)) return {};
  Vector<String16> result;
  result.reserve(names.size());
  for (String16& name : names) result.add(std::move(name));
  return result;
}

Vector<ListedService> RemoteServiceManager::listServices() {
  if (!connection_->hasFeature(wire::kFeatureListHandles)) return ServiceManager::listServices();
  std::vector<String16> names;
  std::vector<uint64_t> handles;
  if (!listAll(&names, &handles)) return {};
  Vector<ListedService> result;
  result.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    sp<IBinder> object;
    if (handles[i] != 0) object = sp<IBinder>(new RemoteObject(connection_, handles[i]));
    result.add(ListedService{std::move(names[i]), std::move(object)});
  }
  return result;
}

bool RemoteServiceManager::listAll(std::vector<String16>* names, std::vector<uint64_t>* handles) {
  bool more = true;
  while (more) {
    const String16 after = names->empty() ? String16() : names->back();
    if (listPage(after, names, handles, &more) != kOk) return false;
  }
  return true;
}

StatusCode RemoteServiceManager::listPage(const String16& after, std::vector<String16>* names,
                                          std::vector<uint64_t>* handles, bool* more) {
  const bool withHandles = handles != nullptr;
  Frame frame;
  const StatusCode sent = connection_->request(
      withHandles ? wire::FrameKind::kListHandles : wire::FrameKind::kList,
      withHandles ? wire::FrameKind::kListHandlesReply : wire::FrameKind::kListReply,
      [&](wire::FrameWriter& writer) { writer.string(after); }, &frame);
  if (sent != kOk) return sent;
  return readListPage(frame, after, names, handles, more);
}

}  // namespace quorvel
