// The spoof library's error state: what a set stores, how it is read and
// cleared, the message table, and running out of memory while the arguments
// are captured.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "spoof_error.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

// Copies the state's string arguments in stored order; count and pointer are read from the state
// returned by spoof_error_state_get.
std::vector<std::string> strings() {
  const spoof_error_state* s = spoof_error_state_get();
  std::vector<std::string> out;
  for (int32_t i = 0; i < s->string_count; ++i) out.emplace_back(s->strings[i]);
  return out;
}

// Copies the integer arguments, integer_count of them, in stored order.
std::vector<int32_t> integers() {
  const spoof_error_state* s = spoof_error_state_get();
  return std::vector<int32_t>(s->integers, s->integers + s->integer_count);
}

// An empty state has the given code, no arguments of either kind, and both argument pointers null.
void expect_empty(uint32_t code) {
  const spoof_error_state* s = spoof_error_state_get();
  EXPECT_EQ(s->code, code);
  EXPECT_EQ(s->string_count, 0);
  EXPECT_EQ(s->integer_count, 0);
  EXPECT_EQ(s->strings, nullptr);
  EXPECT_EQ(s->integers, nullptr);
}

class SpoofError : public ::testing::Test {
 protected:
  // The state is reached without any handle, so each test resets it both before and after running.
  void SetUp() override { spoof_reset_error(); }
  void TearDown() override { spoof_reset_error(); }
};

TEST_F(SpoofError, AFreshStateReadsZero) {
  EXPECT_EQ(spoof_get_error(), 0u);
  EXPECT_EQ(spoof_get_error_code(), 0u);
  EXPECT_EQ(spoof_take_error(), 0u);
  expect_empty(0);
  spoof_clear_error();
  expect_empty(0);
}

TEST_F(SpoofError, ArgumentsAreCopiedInPlaceholderOrder) {
  // Heap copies freed right after the call: reading the arguments back afterwards relies on the
  // state holding its own copies.
  char* a = strdup("a");
  char* b = strdup("b");
  EXPECT_EQ(spoof_set_error(7, a, 5, b), 7u);
  free(a);
  free(b);  // the state holds copies
  EXPECT_EQ(strings(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(integers(), (std::vector<int32_t>{5}));

  // Code 28 takes a string and a character, and the character 'q' is stored as the one-letter
  // string "q", not as an integer.
  EXPECT_EQ(spoof_set_error(28, "x", 'q'), 28u);
  EXPECT_EQ(strings(), (std::vector<std::string>{"x", "q"}));
  EXPECT_TRUE(integers().empty());

  // A %d directly followed by text, and a character from the low byte only.
  EXPECT_EQ(spoof_set_error(17, 16), 17u);
  EXPECT_EQ(integers(), (std::vector<int32_t>{16}));
  // 0x100 + 'z' keeps only its low byte and is stored as "z".
  EXPECT_EQ(spoof_set_error(29, 0x100 + 'z'), 29u);
  EXPECT_EQ(strings(), (std::vector<std::string>{"z"}));
  EXPECT_EQ(spoof_get_error(), 29u);
  EXPECT_EQ(spoof_get_error_code(), 29u);
}

TEST_F(SpoofError, ASetReplacesTheErrorAndFreesItsArguments) {
  // The heap's live allocation count rises while a set holds arguments. Replacing the error with
  // one that takes no arguments brings the count back to where it was.
  const size_t live = tee_heap_live_count();
  spoof_set_error(8, "library", 12, "detail");
  EXPECT_GT(tee_heap_live_count(), live);
  EXPECT_EQ(spoof_set_error(26), 26u);
  expect_empty(26);
  EXPECT_EQ(tee_heap_live_count(), live);

  spoof_set_error(4, "live", "folder");
  // Setting code 0 frees the previous arguments as well, and returns 0.
  EXPECT_EQ(spoof_set_error(0), 0u);
  expect_empty(0);
  EXPECT_EQ(tee_heap_live_count(), live);
}

TEST_F(SpoofError, TakeClearAndReset) {
  spoof_set_error(22, "img", "small");
  // take returns the stored code and then leaves the state as empty as clear and reset do.
  EXPECT_EQ(spoof_take_error(), 22u);
  expect_empty(0);
  EXPECT_EQ(spoof_get_error(), 0u);

  spoof_set_error(27, "x");
  spoof_clear_error();
  expect_empty(0);

  spoof_set_error(19, "img", 50000);
  spoof_reset_error();
  expect_empty(0);
}

TEST_F(SpoofError, CodesWithoutARowStopAtTheEndRow) {
  // None of these codes has a row of its own, so the lookup reaches the final row, which takes no
  // arguments; each is stored unchanged with nothing captured.
  for (uint32_t code : {1u, 34u, 500u, 999u, 0xFFFFFFFFu}) {
    EXPECT_EQ(spoof_set_error(code), code);
    expect_empty(code);
  }
}

TEST_F(SpoofError, TheMessageTable) {
  // Rows follow the code order except that 33 sits between 27 and 28. Code 1 has no row, and 999
  // closes the table.
  const int32_t order[] = {0,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                           18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 33, 28, 29, 30, 31, 32, 999};
  ASSERT_EQ(sizeof order / sizeof order[0], static_cast<size_t>(SPOOF_ERROR_TABLE_ROWS));
  for (int32_t i = 0; i < SPOOF_ERROR_TABLE_ROWS; ++i) {
    EXPECT_EQ(spoof_error_table[i].code, order[i]) << i;
    // Every % must start a placeholder of type %s, %d or %c.
    for (const char* p = spoof_error_table[i].text; *p; ++p) {
      if (*p == '%') {
        EXPECT_TRUE(p[1] == 's' || p[1] == 'd' || p[1] == 'c') << spoof_error_table[i].text;
      }
    }
  }
  EXPECT_STREQ(spoof_error_table[SPOOF_ERROR_TABLE_ROWS - 1].text, "");
  // Row 26 holds code 27 in this order.
  EXPECT_STREQ(spoof_error_table[26].text, "Invalid value, %s.");
  // Row 14 holds code 15.
  EXPECT_NE(strchr(spoof_error_table[14].text, '\n'), nullptr);  // code 15 breaks its line
}

// Every allocation of the capture failing in turn: code 3, no arguments, no leak.
TEST_F(SpoofError, OutOfMemoryWhileCapturingLeavesCodeThreeAndNothingElse) {
  // allocations is the number of failed-allocation runs the sweep must report for that call.
  struct Case {
    uint32_t code;
    int allocations;
  };
  for (const Case& c : {Case{4, 4}, Case{7, 5}, Case{28, 4}}) {
    int failures = 0;
    // The first callback makes the call, the second checks each run in which an allocation failed,
    // and the third resets the state between runs.
    fp::test::sweep_allocation_failures(
        [&] {
          switch (c.code) {
            case 4: return static_cast<int>(spoof_set_error(4, "live", "folder"));
            case 7: return static_cast<int>(spoof_set_error(7, "a", 5, "b"));
            default: return static_cast<int>(spoof_set_error(28, "x", 'q'));
          }
        },
        [&](int n, int result) {
          ++failures;
          EXPECT_EQ(result, 3) << "code " << c.code << ", allocation " << n;
          expect_empty(3);
          spoof_reset_error();
        },
        [] { spoof_reset_error(); });
    EXPECT_EQ(failures, c.allocations) << c.code;
  }
}

}  // namespace
