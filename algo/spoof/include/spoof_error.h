// The spoof-detection library's error state: an operation that fails
// records a code, with the arguments of the code's message, in one
// library-wide state and returns normally; the caller reads the code after
// each step. No lock: the trusted application runs one command at a time.
#pragma once

#include <cstdint>

extern "C" {

// Codes the library raises itself.
constexpr uint32_t SPOOF_OK = 0;
constexpr uint32_t SPOOF_ERR_NO_MEMORY = 3;
constexpr uint32_t SPOOF_ERR_INVALID_VALUE = 27;

struct spoof_error_state {
  uint32_t code;             // 0 = no error
  int32_t string_count;      // entries of strings
  char** strings;            // one owned copy per %s and %c placeholder, in text order
  int32_t* integers;         // one entry per %d placeholder, in text order
  int32_t integer_count;
};

struct spoof_error_row {
  int32_t code;
  const char* text;  // printf-style template with %s, %d and %c only
};

// The library's message table, the end row (code 999, "") last.
extern const spoof_error_row spoof_error_table[];
constexpr int32_t SPOOF_ERROR_TABLE_ROWS = 34;
constexpr int32_t SPOOF_ERROR_END_CODE = 999;

// Replaces the state by code and a copy of one argument per placeholder of
// its message (%s: const char*, %d: int, %c: int holding the character).
// Returns the code set: 3 with no arguments when memory ran out. A code
// without a row is stored without arguments.
uint32_t spoof_set_error(uint32_t code, ...);
uint32_t spoof_get_error(void);
uint32_t spoof_get_error_code(void);
// Resets the state when a code is set.
void spoof_clear_error(void);
// The code as it was; the state is reset when a code was set.
uint32_t spoof_take_error(void);
// Frees every stored argument and brings the state back to code 0.
void spoof_reset_error(void);
// The state as it stands (read only), for callers that format messages.
const spoof_error_state* spoof_error_state_get(void);
}
