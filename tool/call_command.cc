#include "tool/call_command.h"

#include <cstring>
#include <string>

#include "quorvel/ipc/ibinder.h"
#include "quorvel/ipc/parcel.h"
#include "quorvel/ipc/text_output.h"
#include "quorvel/utils/status.h"
#include "quorvel/utils/string16.h"
#include "tool/intent_record.h"
#include "tool/number_word.h"
#include "tool/registry_queries.h"

namespace tolvane {

using quorvel::Parcel;
using quorvel::StatusCode;

namespace {

// How reading one argument group went.
enum class GroupRead { kWritten, kMissingInteger, kMissingString, kUnknownWord };

// Reads the group that starts at the cursor and appends it to request.
// *written keeps the first write that failed.
GroupRead writeArgumentGroup(ArgumentCursor& args, Parcel* request, StatusCode* written) {
  const char* word = args.word();
  StatusCode status = quorvel::kOk;
  if (std::strcmp(word, "i32") == 0) {
    args.advance();
    if (args.atEnd()) return GroupRead::kMissingInteger;
    status = request->writeInt32(readInt32Word(args.word()));
    args.advance();
  } else if (std::strcmp(word, "s16") == 0) {
    args.advance();
    if (args.atEnd()) return GroupRead::kMissingString;
    status = request->writeString16(quorvel::String16(args.word()));
    args.advance();
  } else if (std::strcmp(word, "null") == 0) {
    args.advance();
    status = request->writeStrongBinder(nullptr);
  } else if (std::strcmp(word, "intent") == 0) {
    args.advance();
    status = writeIntentRecord(readIntentFields(args), request);
  } else {
    return GroupRead::kUnknownWord;
  }
  if (*written == quorvel::kOk) *written = status;
  return GroupRead::kWritten;
}

// "tolvane: <what>: dead object (-32)"
void reportStatusFailure(CommandOutcome& outcome, const char* what, StatusCode status) {
  const std::string number = std::to_string(status);
  reportFailure(outcome, {what, quorvel::statusText(status), " (", number.c_str(), ")"});
}

// Writes the token and every remaining word into request. On a word it
// cannot read, or a request that cannot be built, it reports and returns
// false, and the caller sends nothing: the service must never act on a
// request the user did not finish.
bool buildRequest(const quorvel::String16& token, ArgumentCursor& args, Parcel* request,
                  CommandOutcome& outcome) {
  StatusCode written = request->writeInterfaceToken(token);
  while (!args.atEnd()) {
    const char* word = args.word();
    switch (writeArgumentGroup(args, request, &written)) {
      case GroupRead::kWritten:
        continue;
      case GroupRead::kMissingInteger:
        reportUsageError(outcome, {"tolvane: no integer supplied for 'i32'"});
        return false;
      case GroupRead::kMissingString:
        reportUsageError(outcome, {"tolvane: no string supplied for 's16'"});
        return false;
      case GroupRead::kUnknownWord:
        reportUsageError(outcome, {"tolvane: unknown option ", word});
        return false;
    }
  }
  if (written == quorvel::kOk) return true;
  // Only a request over the parcel limit gets here; sending the part that
  // fitted would act on less than the user asked for.
  reportStatusFailure(outcome, "tolvane: Unable to build the request: ", written);
  return false;
}

void sendAndPrintReply(quorvel::IBinder& object, uint32_t code, const Parcel& request,
                       CommandOutcome& outcome) {
  Parcel reply;
  const StatusCode status = object.invoke(code, request, &reply, 0);
  quorvel::TextOutput& out = quorvel::standardOutput();
  out << "Result: ";
  reply.print(out, 0);
  out << "\n";
  if (status != quorvel::kOk) reportStatusFailure(outcome, "tolvane: Transaction failed: ", status);
}

}  // namespace

void runCallCommand(quorvel::ServiceManager& manager, ArgumentCursor& args,
                    CommandOutcome& outcome) {
  args.advance();
  if (args.remaining() < 2) {
    reportUsageError(outcome, {args.atEnd() ? "tolvane: No service specified for call"
                                            : "tolvane: No code specified for call"});
    return;
  }
  const char* serviceWord = args.word();
  args.advance();
  const quorvel::sp<quorvel::IBinder> object =
      manager.lookupService(quorvel::String16(serviceWord));
  // Asked before the existence test: a found service receives the query even
  // when the call goes no further.
  const quorvel::String16 token = queryInterfaceToken(object);
  const uint32_t code = readNumberWord(args.word());
  args.advance();
  if (object == nullptr || token.empty()) {
    reportFailure(outcome, {"tolvane: Service ", serviceWord, " does not exist"});
    return;
  }
  Parcel request;
  if (!buildRequest(token, args, &request, outcome)) return;
  sendAndPrintReply(*object, code, request, outcome);
}

}  // namespace tolvane
