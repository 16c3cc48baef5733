// The secure world's log for the tests that read it. This file is a member of
// its own in the helpers' static library, so that only a test program that
// calls log_has links it, and with it the set-up below: such a program keeps
// the log from its start; any other keeps none, as a service does.
#include "fp_log_printf.h"
#include "fp_ta_algo_log.h"
#include "ta_test_util.h"
#include "tee/log.h"

namespace fp::test {
namespace {

[[maybe_unused]] const bool g_log_kept = [] {
  tee_log_record(1);
  // These tests run pieces of the trusted application without its INIT,
  // where the algorithm wrapper fills in the library's log seam: the seam is
  // filled in here as the wrapper fills it, so that the wrapper's and the
  // library's lines reach the kept log from the start.
  fp_log_set_sink(fp_ta_algo_log_line);
  return true;
}();

}  // namespace

size_t log_has(const std::string& needle) { return tee_log_find(needle.c_str()); }

}  // namespace fp::test
