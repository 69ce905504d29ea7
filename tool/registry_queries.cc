#include "tool/registry_queries.h"

#include <string>

#include "quorvel/client/call_batch.h"
#include "quorvel/ipc/parcel.h"
#include "quorvel/ipc/text_output.h"
#include "quorvel/utils/status.h"
#include "quorvel/utils/unicode.h"
#include "quorvel/utils/vector.h"

namespace tolvane {

using quorvel::IBinder;
using quorvel::sp;
using quorvel::String16;
using quorvel::String8;

namespace {

// The token in an interface query's outcome: the reply's first item when the
// query succeeded, else empty.
String16 tokenFromReply(quorvel::StatusCode status, quorvel::Parcel& reply) {
  if (status != quorvel::kOk) return String16();
  return reply.readString16();
}

}  // namespace

String16 queryInterfaceToken(sp<IBinder> object) {
  if (object == nullptr) return String16();
  const quorvel::Parcel request;
  quorvel::Parcel reply;
  const quorvel::StatusCode status =
      object->invoke(quorvel::kQueryInterfaceCode, request, &reply, 0);
  return tokenFromReply(status, reply);
}

String8 narrowToString8(const String16& text) {
  // Escaped as the parcel dump escapes, but with quotes and backslashes left
  // alone: a name without control characters prints exactly as it is typed.
  std::string utf8;
  quorvel::appendUtf16Escaped(text.data(), text.size(), quorvel::QuoteEscaping::kNone, &utf8);
  String8 result;
  result.append(utf8.data(), utf8.size());
  return result;
}

void runCheckCommand(quorvel::ServiceManager& manager, ArgumentCursor& args,
                     CommandOutcome& outcome) {
  args.advance();
  if (args.atEnd()) {
    reportUsageError(outcome, {"tolvane: No service specified for check"});
    return;
  }
  const char* name = args.word();
  const bool found = manager.lookupService(String16(name)) != nullptr;
  // The name is echoed as typed, not as the manager would print it.
  quorvel::standardOutput() << "Service " << name << (found ? ": found" : ": not found") << "\n";
}

namespace {

// The line of the service numbered index, whose query is call index of queries.
void writeListEntry(quorvel::CallBatch& queries, unsigned index, const String16& name) {
  quorvel::TextOutput& out = quorvel::standardOutput();
  out << index << "\t" << narrowToString8(name).c_str() << ": [";
  // A reply still to come may take a whole call timeout: everything written
  // so far, this line's start included, is handed on before waiting, so a
  // service that hangs on the query is named on screen.
  if (!queries.done(index)) out.flush();
  // Taken, not waited for: the batch drops the reply once printed, so the
  // tool's memory does not grow with each token it lists.
  quorvel::Parcel reply;
  const quorvel::StatusCode status = queries.take(index, &reply);
  out << narrowToString8(tokenFromReply(status, reply)).c_str() << "]"
      << "\n";
}

}  // namespace

void runListCommand(quorvel::ServiceManager& manager, CommandOutcome& outcome) {
  // The names come with their objects: no lookup round trip per name. A
  // listing that breaks off is not an empty registry: nothing goes to
  // standard output, and the exit status says the manager failed us.
  quorvel::Vector<quorvel::ListedService> services;
  if (const quorvel::StatusCode status = manager.listNamedObjects(&services);
      status != quorvel::kOk) {
    reportFailure(outcome, {"tolvane: Unable to list services: ", quorvel::statusText(status)});
    outcome.exitStatus = kExitNoServiceManager;
    return;
  }
  const auto count = static_cast<unsigned>(services.size());
  quorvel::standardOutput() << "Found " << count << " services:"
                            << "\n";
  // Every query is handed to the batch before any line is written, so the
  // services answer together, a window at a time, and hung ones cost one call
  // timeout per window instead of one each. A null object (a name gone
  // before it was listed with its object) gets no query and an empty token.
  quorvel::CallBatch queries;
  const quorvel::Parcel emptyRequest;
  for (const quorvel::ListedService& service : services) {
    (void)queries.add(service.object, quorvel::kQueryInterfaceCode, emptyRequest, 0);
  }
  for (unsigned i = 0; i < count; ++i) writeListEntry(queries, i, services[i].name);
}

}  // namespace tolvane
