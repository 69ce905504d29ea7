#include "service_manager/policy_nesting.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::manager {
namespace {

// `count` copies of part, joined.
std::string repeated(const std::string& part, size_t count) {
  std::string text;
  for (size_t index = 0; index < count; ++index) text += part;
  return text;
}

TEST(PolicyNesting, BoundsEveryFormOfNestingAndCountsNothingInStringsOrComments) {
  struct Case {
    std::string text;
    size_t line;  // 0: within the bound
  };
  const std::string key63 = "a" + repeated(".a", 62);  // 63 parts
  const std::string key64 = key63 + ".a";
  const std::string key65 = key64 + ".a";
  const Case cases[] = {
      // Dotted keys, at the top level and under headers of each kind.
      {key64 + " = 1\n", 0},
      {key65 + " = 1\n", 1},
      {"\"q\"." + key63 + " = 1\n", 0},
      {"'q'.\"r\"." + key63 + " = 1\n", 1},
      {"[" + key64 + "]\n", 0},
      {"[" + key65 + "]\n", 1},
      {"[[" + key63 + "]]\n", 0},
      {"[[" + key64 + "]]\n", 1},
      {"[" + key63 + "]\nx = 1\n", 0},
      {"[" + key63 + "]\nx.y = 1\n", 2},
      {"[" + key63 + "]\n\n[b]\nx.y = 1\n", 0},
      // Arrays and inline tables, alone and with dotted keys inside.
      {"x = " + repeated("[", 63) + repeated("]", 63) + "\n", 0},
      {"x = " + repeated("[", 64) + repeated("]", 64) + "\n", 1},
      {"x = [\n" + repeated("[", 64) + "\n", 2},
      {"x = " + repeated("{y = ", 63) + "1" + repeated("}", 63) + "\n", 0},
      {"x = " + repeated("{y.z = ", 32) + "1" + repeated("}", 32) + "\n", 1},
      {"x = [1.5, 2.5, " + repeated("3.5, ", 100) + "1979-05-27T07:32:00.999Z]\n", 0},
      {"x = [{a = 1}, " + repeated("{b.c = 2}, ", 100) + "]\n", 0},
      // Brackets, braces, dots and quotes inside strings and comments.
      {"x = \"" + repeated("[{.", 100) + "\"\n", 0},
      {"x = '" + repeated("[{.\\", 100) + "'\n", 0},
      {"x = \"\\\"" + repeated("[.", 100) + "\\\\\"\n" + key64 + " = 1\n", 0},
      {"\"\\\\\"." + key64 + " = 1\n", 1},
      {"'\\'." + key64 + " = 1\n", 1},
      {"'\\'." + key63 + " = 1\n", 0},
      {"# " + key65 + " [[[[\n" + key64 + " = 1 # ....\n", 0},
      {"x = \"\"\"\n" + key65 + " [[\n'''\" \\\"\"\" \n" + key64 + " = 1\n", 0},
      {"x = '''\n" + key65 + " {{\n\"\"\" \\'''\n" + key65 + " = 1\n", 4},
      {"x = \"\"\"a\"\"\"\"" + key65 + "\n", 0},
      {"x = '''a''''" + key65 + "\n", 0},
      {"x = \"\"\"line \\\n" + key65 + "\"\"\"\n" + key65 + "\n", 3},
      // A multi-line string closing mid-line inside an inline table or array:
      // what follows on that line is keys again.
      {"x = {a = \"\"\"\n\"\"\", " + key65 + " = 1}\n", 2},
      {"x = {a = '''\n''', " + key65 + " = 1}\n", 2},
      {"x = [\"\"\"\n\"\"\", " + repeated("[", 64) + "\n", 2},
      {"x = ['''\n''', {" + key64 + " = 1}]\n", 2},
      {"x = \"\"\n" + key65 + " = 1\n", 2},
      {"x = ''\n" + key65 + " = 1\n", 2},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(lineNestedTooDeep(test.text), test.line) << test.text;
  }
}

TEST(PolicyNesting, StopsAtTheFirstDeepLineOfAHugeFile) {
  const std::string deep = "x = {a = '''\n''', " + repeated("b.", 400000) + "b = 1}\n";
  EXPECT_EQ(lineNestedTooDeep(deep), 2u);
}

}  // namespace
}  // namespace quorvel::manager
