/*
 * Keeps one process-wide error record: a code from the message table plus copies of the arguments
 * that the code's message asks for. spoof_set_error looks the message up, walks its %s, %d and %c
 * placeholders and copies each matching variadic argument into the record's string or integer
 * array; a %c argument is stored as a one-character string. Each set replaces the earlier record,
 * and spoof_reset_error frees everything the record owns. The code and the record stay readable
 * until the next take, clear, reset or set.
 */
#include "spoof_error.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

// Rows are found by code, not by position, so 33 may stand before 28. The end row closes the
// search and gives unknown codes their text. The placeholders in a text decide how many arguments,
// and of which kinds, a set of that code reads.
const spoof_error_row spoof_error_table[SPOOF_ERROR_TABLE_ROWS] = {
    {0, "Success."},
    {2, "Version mismatch. %s"},
    {3, "FATAL: Memory allocation failed."},
    {4, "No %s data found in %s."},
    {5, "Model file %s appears to be corrupt."},
    {6, "Error in libpng: %s"},
    {7, "Error in ltc: %s (%d) %s"},
    {8, "Library Error: %s: %d: %s"},
    {9, "Failed to open file %s"},
    {10, "Failed to remove file %s"},
    {11, "Failed to read file %s"},
    {12, "Failed to write file %s"},
    {13, "Failed to reposition stream pointer in file %s"},
    {14, "No or unsupported file extension in file %s"},
    {15,
     "Cannot determine file type %s. Expected directory, image (.bmp or .png) or text file (.txt)\nCheck that file "
     "exists and permissions are set properly."},
    {16, "Invalid %s image"},
    {17, "Image has unsupported bit depth of %dbpp. Bit depth must be 8bpp."},
    {18, "Image has unsupported color type of %d. Images must be grayscale."},
    {19, "Image %s area of %d is too large. Please crop images to a area of 40,000 pixels or less."},
    {20, "Image %s is compressed. Compression not supported for BMP images."},
    {21, "Image %s has invalid number of planes. Must be 1 for BMP images."},
    {22, "Image %s is too %s. All live and spoof images should be similarly sized."},
    {23, "No images found at %s"},
    {24, "Too few %s images. Must have at least two live and two spoof images for training."},
    {25, "Classifier %s does not exist"},
    {26, "No model file loaded."},
    {27, "Invalid value, %s."},
    {33, "%s"},
    {28, "Invalid argument %s to option %c"},
    {29, "Option -%c requires an argument"},
    {30, "Option -%c not recognized"},
    {31, "Option -%c is required"},
    {32, "Unrecognized argument: %s"},
    {SPOOF_ERROR_END_CODE, ""},
};

namespace {

// The single record shared by the setters and readers below; it owns its strings and arrays until
// the next reset.
spoof_error_state g_state;

// The message of a code: code 0 is the first row, any other is looked for
// from the second row on. A code without a row gets the end row's empty
// text, so no argument is taken.
const char* message_of(uint32_t code) {
  if (code == 0) return spoof_error_table[0].text;
  for (int32_t i = 1; spoof_error_table[i].code != SPOOF_ERROR_END_CODE; ++i)
    if (static_cast<uint32_t>(spoof_error_table[i].code) == code) return spoof_error_table[i].text;
  return spoof_error_table[SPOOF_ERROR_TABLE_ROWS - 1].text;
}

// Copies length bytes plus a terminator, then grows the pointer array by one. If either allocation
// fails, nothing is added and the copy is freed, so the reset that follows frees only what the
// record holds.
bool append_string(const char* text, size_t length) {
  char* copy = static_cast<char*>(malloc(length + 1));
  if (!copy) return false;
  memcpy(copy, text, length);
  copy[length] = '\0';
  char** grown = static_cast<char**>(realloc(g_state.strings, sizeof(char*) * (g_state.string_count + 1)));
  if (!grown) {
    free(copy);
    return false;
  }
  g_state.strings = grown;
  g_state.strings[g_state.string_count++] = copy;
  return true;
}

bool append_integer(int32_t value) {
  int32_t* grown = static_cast<int32_t*>(realloc(g_state.integers, sizeof(int32_t) * (g_state.integer_count + 1)));
  if (!grown) return false;
  g_state.integers = grown;
  g_state.integers[g_state.integer_count++] = value;
  return true;
}

// Walks the message and takes one argument per placeholder.
bool capture_arguments(const char* text, va_list arguments) {
  // A character after % other than s, d or c is skipped without reading an argument, and a % at
  // the very end stops the walk; in "%dbpp" only the d counts.
  for (const char* p = text; *p; ++p) {
    if (*p != '%') continue;
    const char kind = p[1];
    if (kind == '\0') break;
    ++p;
    if (kind == 's') {
      const char* s = va_arg(arguments, const char*);
      if (!s) s = "";
      if (!append_string(s, strlen(s))) return false;
    } else if (kind == 'd') {
      if (!append_integer(va_arg(arguments, int))) return false;
    } else if (kind == 'c') {
      const char c = static_cast<char>(va_arg(arguments, int) & 0xFF);
      if (!append_string(&c, 1)) return false;
    }
  }
  return true;
}

}  // namespace

void spoof_reset_error(void) {
  for (int32_t i = 0; i < g_state.string_count; ++i) free(g_state.strings[i]);
  free(g_state.strings);
  free(g_state.integers);
  g_state.code = 0;
  g_state.string_count = 0;
  g_state.strings = nullptr;
  g_state.integers = nullptr;
  g_state.integer_count = 0;
}

uint32_t spoof_set_error(uint32_t code, ...) {
  // Any earlier record is freed first, so only the newest error and its arguments remain.
  if (g_state.code != 0) spoof_reset_error();
  g_state.code = code;
  va_list arguments;
  va_start(arguments, code);
  const bool captured = capture_arguments(message_of(code), arguments);
  va_end(arguments);
  // After an allocation failure the partly filled arrays are dropped, and the record holds
  // SPOOF_ERR_NO_MEMORY with no arguments.
  if (!captured) {
    spoof_reset_error();
    g_state.code = SPOOF_ERR_NO_MEMORY;
  }
  return g_state.code;
}

// Both getters read the code without clearing it.
uint32_t spoof_get_error(void) { return g_state.code; }

uint32_t spoof_get_error_code(void) { return g_state.code; }

void spoof_clear_error(void) {
  if (g_state.code != 0) spoof_reset_error();
}

// Returns the code and frees the record, leaving code 0, so an error is consumed once.
uint32_t spoof_take_error(void) {
  const uint32_t code = g_state.code;
  if (code != 0) spoof_reset_error();
  return code;
}

// The pointer never changes, but the next set, clear, take or reset frees its strings and
// integers, so copy what is needed before those calls.
const spoof_error_state* spoof_error_state_get(void) { return &g_state; }
