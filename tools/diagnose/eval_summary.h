// What the diagnosis tools read of fp_eval's summary.json: each enrolment's
// finger and the number of touches it was offered. Apart from the tools, so
// that the reading of outside text can be tried on its own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fp::diagnose {

// From the text of fp_eval's summary.json, each enrolment's finger and the
// number of touches it was offered: the entries {"finger": "N", ...,
// "offered": M, ...} of its "enrolments" list, in order (N and M whole
// numbers of at most nine digits), in place of what *out held. False with
// *error, and *out as it was, where the list is missing, empty or not so
// written (a finger that is no number, an entry without "offered", a finger
// twice).
bool parse_offered(const std::string& text, std::vector<std::pair<uint32_t, uint32_t>>* out, std::string* error);

}  // namespace fp::diagnose
