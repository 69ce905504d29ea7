// The counter's interface, shared by its service and its client: what each
// object is called, the codes it answers and the items each call carries.
//
//   counter (named)      kOpenSession: token, listener object or null
//                                      -> the new session object
//   a session            kAdd: token, i32 amount -> i32 the new total; the
//                        session's listener is told the total first
//   a listener (client)  kTotalChanged: token, i32 total -> nothing
#pragma once

#include <cstdint>

#include "quorvel/utils/string16.h"

namespace counter {

inline const quorvel::String16& factoryToken() {
  static const quorvel::String16 token("demo.ICounter");
  return token;
}
inline const quorvel::String16& sessionToken() {
  static const quorvel::String16 token("demo.ICounterSession");
  return token;
}
inline const quorvel::String16& listenerToken() {
  static const quorvel::String16 token("demo.ICounterListener");
  return token;
}

inline constexpr const char* kServiceName = "counter";
inline constexpr uint32_t kOpenSession = 1;
inline constexpr uint32_t kAdd = 1;
inline constexpr uint32_t kTotalChanged = 1;

}  // namespace counter
