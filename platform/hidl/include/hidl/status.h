// Status codes, the Status of a call (an exception code and, for failed
// transactions, the transport error behind it) and the Return object that
// carries either a call's value or its failure.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "hidl/refbase.h"

namespace android {

using status_t = int32_t;

enum : status_t {
  OK = 0,
  NO_ERROR = 0,
  UNKNOWN_ERROR = static_cast<status_t>(0x80000000u),
  NO_MEMORY = -ENOMEM,
  INVALID_OPERATION = -ENOSYS,
  BAD_VALUE = -EINVAL,
  BAD_TYPE = static_cast<status_t>(0x80000001u),
  NAME_NOT_FOUND = -ENOENT,
  PERMISSION_DENIED = -EPERM,
  NO_INIT = -ENODEV,
  ALREADY_EXISTS = -EEXIST,
  DEAD_OBJECT = -EPIPE,
  FAILED_TRANSACTION = static_cast<status_t>(0x80000002u),
  BAD_INDEX = -EOVERFLOW,
  NOT_ENOUGH_DATA = -ENODATA,
  WOULD_BLOCK = -EWOULDBLOCK,
  TIMED_OUT = -ETIMEDOUT,
  UNKNOWN_TRANSACTION = -EBADMSG,
  FDS_NOT_ALLOWED = static_cast<status_t>(0x80000007u),
  UNEXPECTED_NULL = static_cast<status_t>(0x80000008u),
};

// A short name of a status code ("DEAD_OBJECT", "-22" ...).
std::string statusToString(status_t s);

namespace hardware {

class HwParcel;

class Status final {
 public:
  enum Exception : int32_t {
    EX_NONE = 0,
    EX_SECURITY = -1,
    EX_BAD_PARCELABLE = -2,
    EX_ILLEGAL_ARGUMENT = -3,
    EX_NULL_POINTER = -4,
    EX_ILLEGAL_STATE = -5,
    EX_UNSUPPORTED_OPERATION = -7,
    EX_TRANSACTION_FAILED = -129,
  };

  static Status ok() { return Status(); }
  static Status fromExceptionCode(int32_t exceptionCode, const char* message = nullptr);
  // OK stays OK; any other code becomes EX_TRANSACTION_FAILED carrying it.
  static Status fromStatusT(status_t status);

  Status() = default;

  void setException(int32_t exceptionCode, const std::string& message);
  void setFromStatusT(status_t status);

  bool isOk() const { return mException == EX_NONE; }
  int32_t exceptionCode() const { return mException; }
  status_t transactionError() const { return mException == EX_TRANSACTION_FAILED ? mErrorCode : OK; }
  const std::string& exceptionMessage() const { return mMessage; }
  std::string description() const;

  // Wire form: int32 exception; when it is not EX_NONE, int32 transport
  // error and the message (length-prefixed, NUL-terminated, padded to 4).
  status_t readFromParcel(const HwParcel& parcel);
  status_t writeToParcel(HwParcel* parcel) const;

 private:
  int32_t mException = EX_NONE;
  status_t mErrorCode = OK;
  std::string mMessage;
};

namespace details {

// Ends the process with a fatal log line (priority 7) under `tag`.
[[noreturn]] void logAlwaysFatal(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The status half of a Return.
class return_status {
 public:
  return_status() = default;
  return_status(const Status& s) : mStatus(s) {}  // NOLINT(google-explicit-constructor)
  bool isOk() const { return mStatus.isOk(); }
  bool isDeadObject() const {
    return mStatus.exceptionCode() == Status::EX_TRANSACTION_FAILED && mStatus.transactionError() == DEAD_OBJECT;
  }
  std::string description() const { return mStatus.description(); }
  const Status& status() const { return mStatus; }

 protected:
  // Taking the value of a failed call is a programming error that ends
  // the process; dropping a failed Return unexamined is allowed.
  void assertOk() const;

 private:
  Status mStatus;
};

}  // namespace details

template <typename T>
class Return : public details::return_status {
 public:
  Return(T v) : details::return_status(), mVal(std::move(v)) {}   // NOLINT(google-explicit-constructor)
  Return(const Status& s) : details::return_status(s), mVal{} {}  // NOLINT(google-explicit-constructor)
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U, T> &&
                                                    !std::is_base_of_v<details::return_status, std::decay_t<U>> &&
                                                    !std::is_same_v<std::decay_t<U>, Status>>>
  Return(U&& v) : details::return_status(), mVal(std::forward<U>(v)) {}  // NOLINT(google-explicit-constructor)

  operator T() const {  // NOLINT(google-explicit-constructor)
    assertOk();
    return mVal;
  }
  T withDefault(T t) const { return isOk() ? mVal : t; }

 private:
  T mVal;
};

template <>
class Return<void> : public details::return_status {
 public:
  Return() = default;
  Return(const Status& s) : details::return_status(s) {}  // NOLINT(google-explicit-constructor)
};

inline Return<void> Void() { return Return<void>(); }

}  // namespace hardware
}  // namespace android
