// The diagnosis tools' reading of fp_eval's summary.json: the enrolments as
// fp_eval's own writer puts them, and every form it refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "eval_summary.h"
#include "fp_eval.h"
#include "test_support.h"

namespace {

using Offered = std::vector<std::pair<uint32_t, uint32_t>>;

// A summary written by fp_eval's writer for fingers labelled as cut folders
// label them, with the touches each enrolment was offered; every other
// key of the summary (refusal counts, levels, stages) around them, with and
// without the key a --fused-past-reject run adds.
TEST(EvalSummary, ReadsTheEnrolmentsFpEvalWrites) {
  // The summaries go under root.path(), so each run writes its two files into the directory that
  // root provides rather than into a fixed place.
  fp::test::DeviceRoot root;
  fp::eval::Chip chip;
  // Only the labels and offered counts are checked at the end; the chip's fields just become keys
  // around the enrolments that the parser has to skip.
  chip.hw_id = 0x0415;
  chip.width = 88;
  chip.height = 112;
  chip.configuration = "test";
  fp::eval::Corpus corpus;
  fp::eval::Results results;
  // Labels are decimal strings and are deliberately not in numeric order: the result must keep
  // corpus order (12 before 3), and "100" with 0 offered checks that a finger that never enrolled
  // is still listed.
  const std::pair<const char*, int> fingers[] = {{"12", 24}, {"3", 7}, {"100", 0}};
  // Each loop pass appends one finger and one outcome, so results.enrolments[i] pairs with
  // corpus.fingers[i], which is the pairing the writer puts into each entry.
  for (const auto& [label, offered] : fingers) {
    corpus.fingers.push_back(fp::eval::Finger{label, {}});
    fp::eval::EnrolOutcome e;
    e.enrolled = offered > 0;
    e.offered = offered;
    // A nonzero refusal count means each entry carries refusal data beside "finger" and "offered"
    // for the parser to pass over.
    e.refused[1] = 2;
    results.enrolments.push_back(e);
  }
  // The writer runs once without the key that a past-reject run adds and once with it, into
  // separate files, and the parser must give the same pairs both times.
  for (const bool past_reject : {false, true}) {
    const std::string path = root.path() + "/summary" + (past_reject ? "-past" : "") + ".json";
    std::string error;
    ASSERT_TRUE(fp::eval::write_summary_json(path, chip, corpus, 24, results, "cut", past_reject, &error)) << error;
    std::ifstream in(path, std::ios::binary);
    // The whole file is read back byte for byte, so the parser sees exactly what the writer
    // produced.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Offered got;
    // On failure, both the parser's message and the full summary text are printed, so the form
    // that was refused can be seen.
    ASSERT_TRUE(fp::diagnose::parse_offered(text, &got, &error)) << error << "\n" << text;
    // Each label string becomes a number and keeps its count, for example "12" with 24 becomes
    // {12, 24}.
    EXPECT_EQ(got, (Offered{{12, 24}, {3, 7}, {100, 0}}));
  }
}

// Each text, what it gives or the message it is refused with; a refusal
// leaves what the caller held.
TEST(EvalSummary, ReadsOrRefusesEachForm) {
  const std::string kNotAnEntry = " is not {\"finger\": \"N\", ..., \"offered\": M}";
  // Refusal messages count enrolments from 1, so a fault in the second entry reads "enrolment 2 is
  // not {...}".
  const std::string kFirst = "enrolment 1" + kNotAnEntry, kSecond = "enrolment 2" + kNotAnEntry;
  // An empty error means the case must parse to want; otherwise want is unused and the exact
  // message is expected.
  const struct {
    const char* what;
    std::string text;
    Offered want;
    std::string error;
  } cases[] = {
      {"no spaces", R"({"enrolments":[{"finger":"2","offered":5},{"finger":"4","offered":9}]})", {{2, 5}, {4, 9}}, ""},
      {"odd spacing", "{\"enrolments\" :\n [ {\"finger\"\t:\r\n \"2\" , \"x\": 1,\n \"offered\" :  5 } ] }",
       {{2, 5}}, ""},
      {"nested object before the count",
       R"({"enrolments": [{"finger": "1", "refused": {"a": 1, "b": {"c": 2}}, "offered": 3}]})", {{1, 3}}, ""},
      {"fingers outside the list left",
       R"({"finger": "8", "enrolments": [{"finger": "1", "offered": 3}], "x": {"finger": "1", "offered": 4}, )"
       R"("y": [{"finger": "2", "offered": 5}]})",
       {{1, 3}}, ""},
      {"nine digits", R"({"enrolments": [{"finger": "999999999", "offered": 999999999}]})",
       {{999999999, 999999999}}, ""},
      {"ten-digit count", R"({"enrolments": [{"finger": "1", "offered": 1000000000}]})", {}, kFirst},
      {"ten-digit finger", R"({"enrolments": [{"finger": "1234567890", "offered": 1}]})", {},
       kFirst},
      {"finger a name", R"({"enrolments": [{"finger": "1", "offered": 1}, {"finger": "f2", "offered": 1}]})", {},
       kSecond},
      {"finger a bare number", R"({"enrolments": [{"finger": 1, "offered": 1}]})", {}, kFirst},
      {"finger digits and more", R"({"enrolments": [{"finger": "1x", "offered": 1}]})", {}, kFirst},
      {"empty finger", R"({"enrolments": [{"finger": "", "offered": 1}]})", {}, kFirst},
      {"negative count", R"({"enrolments": [{"finger": "1", "offered": -1}]})", {}, kFirst},
      {"count a string", R"({"enrolments": [{"finger": "1", "offered": "1"}]})", {}, kFirst},
      {"key without colon", R"({"enrolments": [{"finger" "1", "offered": 1}]})", {}, kFirst},
      {"entry without count, the next one's not borrowed",
       R"({"enrolments": [{"finger": "1", "offered": 2}, {"finger": "2"}, {"finger": "3", "offered": 4}]})", {},
       kSecond},
      {"last entry without count", R"({"enrolments": [{"finger": "1"}], "offered": 2})", {}, kFirst},
      {"a key ending the list", R"({"enrolments": [{"finger": "1", "offered": 2}, {"finger"], "offered": 3})", {},
       kSecond},
      {"finger twice", R"({"enrolments": [{"finger": "3", "offered": 1}, {"finger": "3", "offered": 2}]})", {},
       "finger 3 enrolled twice"},
      {"finger twice, leading zero",
       R"({"enrolments": [{"finger": "3", "offered": 1}, {"finger": "03", "offered": 2}]})", {},
       "finger 3 enrolled twice"},
      {"empty text", "", {}, "no \"enrolments\" list of fp_eval"},
      {"no list key", R"({"fingers": [{"finger": "1", "offered": 1}]})", {}, "no \"enrolments\" list of fp_eval"},
      {"key without list", R"({"enrolments": 3})", {}, "no \"enrolments\" list of fp_eval"},
      {"list not closed", R"({"enrolments": [{"finger": "1", "offered": 1})", {}, "no \"enrolments\" list of fp_eval"},
      {"empty list", R"({"enrolments": [], "x": {"finger": "1", "offered": 1}})", {}, "an empty \"enrolments\" list"},
      {"list of no entries", R"({"enrolments": [{}, {}]})", {}, "an empty \"enrolments\" list"},
  };
  // Every case starts from {77, 1}, which no case yields, so a refusal that cleared got or partly
  // filled it would show in the final check.
  const Offered before = {{77, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Offered got = before;
    std::string error;
    const bool ok = fp::diagnose::parse_offered(c.text, &got, &error);
    // Success goes with an empty error exactly; a parse that succeeds must leave the error string
    // empty as well.
    EXPECT_EQ(ok, c.error.empty());
    EXPECT_EQ(error, c.error);
    // On success got is replaced by want, not appended to {77, 1}; on refusal it is left exactly
    // as before.
    EXPECT_EQ(got, ok ? c.want : before);
  }
}

}  // namespace
