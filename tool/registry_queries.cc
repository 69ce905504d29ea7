#include "tool/registry_queries.h"

#include <string>

#include "quorvel/ipc/parcel.h"
#include "quorvel/ipc/text_output.h"
#include "quorvel/utils/unicode.h"
#include "quorvel/utils/vector.h"

namespace tolvane {

using quorvel::IBinder;
using quorvel::sp;
using quorvel::String16;
using quorvel::String8;

String16 queryInterfaceToken(sp<IBinder> object) {
  if (object == nullptr) return String16();
  const quorvel::Parcel request;
  quorvel::Parcel reply;
  const quorvel::StatusCode status =
      object->invoke(quorvel::kQueryInterfaceCode, request, &reply, 0);
  if (status != quorvel::kOk) return String16();
  return reply.readString16();
}

String8 narrowToString8(const String16& text) {
  // Each run between 0x0000 units is converted on its own, so a surrogate on
  // one side of a dropped unit never pairs with one on the other side.
  std::string utf8;
  const char16_t* units = text.data();
  size_t runStart = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && units[i] != u'\0') continue;
    quorvel::appendUtf16AsUtf8(units + runStart, i - runStart, &utf8);
    runStart = i + 1;
  }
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

void writeListEntry(quorvel::ServiceManager& manager, unsigned index, const String16& name) {
  quorvel::TextOutput& out = quorvel::standardOutput();
  const sp<IBinder> object = manager.lookupService(name);
  // The start of the line is written before the query is sent: once the
  // stream hands it on, a service that hangs on the query is named on screen.
  out << index << "\t" << narrowToString8(name).c_str() << ": [";
  const String16 token = queryInterfaceToken(object);
  out << narrowToString8(token).c_str() << "]"
      << "\n";
}

}  // namespace

void runListCommand(quorvel::ServiceManager& manager) {
  const quorvel::Vector<String16> names = manager.listServiceNames();
  const auto count = static_cast<unsigned>(names.size());
  quorvel::standardOutput() << "Found " << count << " services:"
                            << "\n";
  for (unsigned i = 0; i < count; ++i) writeListEntry(manager, i, names[i]);
}

}  // namespace tolvane
