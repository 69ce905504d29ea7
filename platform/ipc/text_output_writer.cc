// Test program for text_output_test: plays the shared write sequence on the
// two streams and ends without flushing them, by returning from main
// ("return") or through exit() ("exit"). It also writes from an exit handler
// that runs before the streams' own exit-time flush and from a static
// destructor that runs after it.
#include <cstdlib>
#include <cstring>

#include "ipc/text_output_script.h"
#include "quorvel/ipc/text_output.h"

namespace {

struct LastWords {
  ~LastWords() {
    quorvel::standardError() << "last words from a destructor"
                             << "\n";
  }
};
// Constructed before main, so destroyed after every exit handler main adds.
LastWords lastWords;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  for (const quorvel::testing::ScriptStep& step : quorvel::testing::textOutputScript()) {
    step.play();
  }
  std::atexit([] {
    quorvel::standardOutput() << "words from an exit handler"
                              << "\n";
  });
  if (std::strcmp(argv[1], "exit") == 0) std::exit(0);
  return 0;
}
