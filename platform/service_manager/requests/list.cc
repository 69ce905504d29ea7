/*
 * Answers a list request with one page of the registered names after the requested one, with their
 * handles if asked. Names are added until the next one would push the page past kMaxListPageBytes.
 * Then the more flag is set, and the client asks again after the last name it received.
 */
#include <string_view>

#include "service_manager/requests/request_handlers.h"
#include "wire/name_frames.h"

namespace quorvel::manager {

RequestResult answerList(DaemonState& state, const Request& request) {
  wire::ListRequest list;
  if (!wire::decodeFrame(request.frame, &list)) return RequestResult::kMalformed;
  wire::ListPageView page{list.withHandles, kOk, false, {}};
  size_t pageBytes = wire::ListReply::kFixedBytes;
  state.registry.visitRegistrationsAfter(
      list.after, [&](std::u16string_view name, uint64_t handle) {
        const size_t entryBytes = wire::ListReply::entryBytes(name, list.withHandles);
        // The name that does not fit is left out, not cut, so the next page starts with it.
        if (pageBytes + entryBytes > kMaxListPageBytes) {
          page.more = true;
          return false;
        }
        pageBytes += entryBytes;
        page.names.emplace_back(name, handle);
        return true;
      });
  if (list.withHandles && !page.names.empty()) request.peer.heldHandles = true;
  state.sendReply(request.connection, wire::encodeBoundedFrame(page, request.serial()));
  if (state.log.verbose()) {
    state.log.debug("list from pid " + std::to_string(request.peer.identity.pid) + " after " +
                    quoteName(list.after) + " -> " + std::to_string(page.names.size()) + " names" +
                    (page.more ? ", more to come" : ""));
  }
  return RequestResult::kAnswered;
}

}  // namespace quorvel::manager
