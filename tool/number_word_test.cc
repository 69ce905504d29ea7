/*
 * Checks readNumberWord against a table of words and the exact 32-bit pattern each must yield:
 * signs, skipped white space, where reading stops, and wrapping far past 32 bits. It then checks
 * that readInt32Word reads the same bits as signed.
 */
#include "tool/number_word.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

// One word and the bits expected from it, given in hex wherever the value wraps.
struct NumberCase {
  std::string word;
  uint32_t bits;
};

class NumberWordReading : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberWordReading, GivesTheLowThirtyTwoBitsOfWhatAtoiReads) {
  EXPECT_EQ(readNumberWord(GetParam().word.c_str()), GetParam().bits)
      << "word: " << GetParam().word;
}

// Worked wraps: 12884901893 is 3 × 4294967296 + 5, so 5 is left. 10^41 + 7 and 10^10000 − 1 both
// contain a power of ten divisible by 2^32, which leaves 7 and 0xFFFFFFFF. For -2147483649 the
// magnitude 0x80000001, negated, gives 0x7FFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    NumberWord, NumberWordReading,
    ::testing::Values(
        // Plain decimal, with and without sign.
        NumberCase{"0", 0}, NumberCase{"7", 7}, NumberCase{"+5", 5}, NumberCase{"-1", 0xFFFFFFFFu},
        NumberCase{"-0", 0}, NumberCase{"007", 7},
        // Leading white space of every isspace kind is skipped; nothing else is.
        NumberCase{" \t\n\v\f\r42", 42}, NumberCase{"   -7", 0xFFFFFFF9u},
        // Reading stops at the first non-digit; no digits give 0.
        NumberCase{"", 0}, NumberCase{"abc", 0}, NumberCase{"12abc", 12}, NumberCase{"0x10", 0},
        NumberCase{"3.9", 3}, NumberCase{"1 2", 1}, NumberCase{"-", 0}, NumberCase{"+", 0},
        NumberCase{"--1", 0}, NumberCase{"+-1", 0}, NumberCase{"- 1", 0}, NumberCase{"x7", 0},
        NumberCase{"\xc2\xa0"
                   "5",
                   0},
        // The signed and unsigned 32-bit edges.
        NumberCase{"2147483647", 0x7FFFFFFFu}, NumberCase{"2147483648", 0x80000000u},
        NumberCase{"-2147483648", 0x80000000u}, NumberCase{"-2147483649", 0x7FFFFFFFu},
        NumberCase{"4294967295", 0xFFFFFFFFu}, NumberCase{"4294967296", 0},
        NumberCase{"4294967297", 1}, NumberCase{"-4294967297", 0xFFFFFFFFu},
        // However many digits: wrapped, never saturated.
        NumberCase{"12884901893", 5}, NumberCase{"12345678901234567890123", 0x714244CBu},
        NumberCase{"-12345678901234567890123", 0x8EBDBB35u},
        NumberCase{"1" + std::string(40, '0') + "7", 7},
        NumberCase{std::string(10000, '9'), 0xFFFFFFFFu}));

// 2147483648 and -2147483648 both give the bits 0x80000000, so both read as INT32_MIN.
TEST(NumberWord, ReadsTheSameBitsAsASignedInteger) {
  EXPECT_EQ(readInt32Word("7"), 7);
  EXPECT_EQ(readInt32Word("-1"), -1);
  EXPECT_EQ(readInt32Word("4294967295"), -1);
  EXPECT_EQ(readInt32Word("2147483648"), INT32_MIN);
  EXPECT_EQ(readInt32Word("-2147483648"), INT32_MIN);
  EXPECT_EQ(readInt32Word("2147483647"), INT32_MAX);
  EXPECT_EQ(readInt32Word("abc"), 0);
}

}  // namespace
}  // namespace tolvane
