// The secure-world services' results. Like the system calls they stand in
// for, the file, secure-file, HMAC, SPI and biometric services answer 0 (or a
// descriptor, a count) for success and TEE_RESULT_FAILED for a failure that
// carries no cause of its own; where the cause is kept apart (errno, the
// secure file's error word, the SPI service's negated errno values) the
// service's header says so.
#pragma once

enum tee_result : int {
  TEE_RESULT_OK = 0,
  TEE_RESULT_FAILED = -1,
};
