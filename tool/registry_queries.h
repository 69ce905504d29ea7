// The read-only commands, check and list, and the two helpers the call
// command shares with them: asking a remote object for its interface token
// and turning a 16-bit string into printable text. Each command holds the
// references and strings it takes only until it returns. Single-threaded.
#pragma once

#include "quorvel/client/service_manager.h"
#include "quorvel/ipc/ibinder.h"
#include "quorvel/utils/string16.h"
#include "quorvel/utils/string8.h"
#include "quorvel/utils/strong_pointer.h"
#include "tool/argument_cursor.h"
#include "tool/command_outcome.h"

namespace tolvane {

// The interface token object reports: the first item of its reply to the
// interface query. Empty, with nothing sent, for a null object; empty when
// the query fails.
quorvel::String16 queryInterfaceToken(quorvel::sp<quorvel::IBinder> object);

// text as UTF-8 for printing on one line: surrogate pairs are combined, an
// unpaired surrogate becomes U+FFFD, and control characters (0x0000 included)
// and bidirectional controls are written as the parcel dump writes them
// (\u001b, \n, \u202e), so nothing a service reports can move the cursor.
// Because a String16 is built from a word by decoding UTF-8, a printed name
// (names hold no such characters) typed back into a command finds the same
// service.
quorvel::String8 narrowToString8(const quorvel::String16& text);

// "check SERVICE": prints whether the name is registered. The cursor is on
// "check"; words after the name are ignored.
void runCheckCommand(quorvel::ServiceManager& manager, ArgumentCursor& args,
                     CommandOutcome& outcome);

// "list": prints every registered name with the interface token it reports,
// each token dropped once printed. Words after "list" are ignored. When the
// listing cannot be had in full, prints nothing on standard output, one line
// with the reason on standard error, and raises kExitNoServiceManager.
void runListCommand(quorvel::ServiceManager& manager, CommandOutcome& outcome);

}  // namespace tolvane
