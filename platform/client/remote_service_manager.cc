#include "client/remote_service_manager.h"

#include "client/remote_object.h"

namespace quorvel {
namespace {

// What a listed name counts towards kMaxListedNameBytes.
size_t listedCost(const String16& name) { return 2 * name.size() + kListedNameOverheadBytes; }

// Reads a kListReply payload (a kListHandlesReply when handles is not null)
// into names; each page must continue after the last name already held, so a
// confused peer cannot make the listing loop. *heldBytes adds up the names'
// cost over every page of the listing.
StatusCode readListPage(const Frame& frame, const String16& after, std::vector<String16>* names,
                        std::vector<uint64_t>* handles, bool* more, size_t* heldBytes) {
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
    *heldBytes += listedCost(current);
    if (names->size() >= kMaxListedNames || *heldBytes > kMaxListedNameBytes) {
      return kLimitReached;
    }
    names->push_back(current);
    if (handles != nullptr) handles->push_back(handle);
    previous = std::move(current);
  }
  *more = moreFlag != 0;
  if (*more && count == 0) return kMalformedMessage;
  return kOk;
}

}  // namespace

template <typename Attempt>
StatusCode RemoteServiceManager::withLiveConnection(Attempt attempt) {
  const StatusCode status = attempt(*connection_);
  // A status the manager answered leaves the connection alive; only a lost
  // one (found dead at once, or dying during the attempt) is replaced.
  if (status != kDeadObject || !connection_->dead() || !reconnect()) return status;
  return attempt(*connection_);
}

bool RemoteServiceManager::reconnect() {
  sp<ManagerConnection> fresh = ManagerConnection::open(path_.c_str());
  if (fresh == nullptr) return false;
  connection_ = std::move(fresh);
  return true;
}

sp<IBinder> RemoteServiceManager::lookupService(const String16& name) {
  if (!wire::isValidServiceName(name.units())) return nullptr;
  sp<IBinder> object;
  const StatusCode status = withLiveConnection(
      [&](ManagerConnection& connection) { return lookupOn(connection, name, &object); });
  return status == kOk ? object : nullptr;
}

StatusCode RemoteServiceManager::lookupOn(ManagerConnection& connection, const String16& name,
                                          sp<IBinder>* object) {
  Frame frame;
  const StatusCode sent = connection.request(
      wire::FrameKind::kLookup, wire::FrameKind::kLookupReply,
      [&](wire::FrameWriter& writer) { writer.string(name); }, &frame);
  if (sent != kOk) return sent;
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  int32_t status = kOk;
  uint64_t handle = 0;
  if (!reader.i32(&status) || !reader.u64(&handle)) return kMalformedMessage;
  if (status == kOk && handle != 0) {
    *object = connection.proxyFor(handle, false);
  }
  return kOk;
}

Vector<String16> RemoteServiceManager::listServiceNames() {
  std::vector<String16> names;
  const StatusCode status = withLiveConnection([&](ManagerConnection& connection) {
    names.clear();  // a listing repeated on a new connection starts again
    return listAll(connection, &names, nullptr);
  });
  Vector<String16> result;
  if (status != kOk) return result;
  result.reserve(names.size());
  for (String16& name : names) result.add(std::move(name));
  return result;
}

StatusCode RemoteServiceManager::listNamedObjects(Vector<ListedService>* out) {
  *out = Vector<ListedService>();
  std::vector<String16> names;
  std::vector<uint64_t> handles;
  sp<ManagerConnection> listedOn;  // the connection the handles belong to
  bool withHandles = false;
  const StatusCode status = withLiveConnection([&](ManagerConnection& connection) {
    withHandles = connection.hasFeature(wire::kFeatureListHandles);
    names.clear();  // a listing repeated on a new connection starts again
    handles.clear();
    listedOn = sp<ManagerConnection>(&connection);
    return listAll(connection, &names, withHandles ? &handles : nullptr);
  });
  if (status != kOk) return status;
  out->reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // Without handles in the listing, each name is looked up: a name gone
    // meanwhile, or a lookup the manager does not answer, gets a null object.
    sp<IBinder> object;
    if (!withHandles) {
      object = lookupService(names[i]);
    } else if (handles[i] != 0) {
      object = listedOn->proxyFor(handles[i], false);
    }
    out->add(ListedService{std::move(names[i]), std::move(object)});
  }
  return kOk;
}

StatusCode RemoteServiceManager::listAll(ManagerConnection& connection,
                                         std::vector<String16>* names,
                                         std::vector<uint64_t>* handles) {
  bool more = true;
  size_t heldBytes = 0;
  while (more) {
    const String16 after = names->empty() ? String16() : names->back();
    if (const StatusCode status = listPage(connection, after, names, handles, &more, &heldBytes);
        status != kOk) {
      return status;
    }
  }
  return kOk;
}

StatusCode RemoteServiceManager::listPage(ManagerConnection& connection, const String16& after,
                                          std::vector<String16>* names,
                                          std::vector<uint64_t>* handles, bool* more,
                                          size_t* heldBytes) {
  const bool withHandles = handles != nullptr;
  Frame frame;
  const StatusCode sent = connection.request(
      withHandles ? wire::FrameKind::kListHandles : wire::FrameKind::kList,
      withHandles ? wire::FrameKind::kListHandlesReply : wire::FrameKind::kListReply,
      [&](wire::FrameWriter& writer) { writer.string(after); }, &frame);
  if (sent != kOk) return sent;
  return readListPage(frame, after, names, handles, more, heldBytes);
}

}  // namespace quorvel
