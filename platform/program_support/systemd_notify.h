// Telling systemd how the program is doing, by the notification protocol of
// sd_notify(3): one datagram of "NAME=VALUE" lines to the Unix socket named in
// $NOTIFY_SOCKET (a path, or "@name" for the abstract namespace). Written
// here rather than linked from libsystemd: it is a dozen lines, and the
// programs then build and behave the same with or without that library.
// Thread-safe (reads the environment only).
#pragma once

#include <string_view>

namespace quorvel {

// Sends state (e.g. "READY=1") when NOTIFY_SOCKET is set. True when it was
// sent; false when the variable is unset, names an address kind other than a
// Unix socket, or the send failed. Never blocks.
bool notifySystemd(std::string_view state);

}  // namespace quorvel
