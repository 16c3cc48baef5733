/*
 * Converts status_t codes to names and implements Status, a pair of exception code and error code
 * with a message, plus its parcel form. A Status built from a status_t keeps that code under
 * EX_TRANSACTION_FAILED, while one built from an exception code keeps UNKNOWN_ERROR unless the
 * exception is EX_NONE. On the wire a success is a single int32, and a failure adds the error code
 * and a message written as an interface token. assertOk is where a value taken from a failed call
 * ends the process through logAlwaysFatal.
 */
#include "hidl/status.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "android/log.h"
#include "hidl/hw_parcel.h"

namespace android {

std::string statusToString(status_t s) {
  switch (s) {
    case OK:
      return "OK";
    case UNKNOWN_ERROR:
      return "UNKNOWN_ERROR";
    case NO_MEMORY:
      return "NO_MEMORY";
    case INVALID_OPERATION:
      return "INVALID_OPERATION";
    case BAD_VALUE:
      return "BAD_VALUE";
    case BAD_TYPE:
      return "BAD_TYPE";
    case NAME_NOT_FOUND:
      return "NAME_NOT_FOUND";
    case PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case NO_INIT:
      return "NO_INIT";
    case ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case DEAD_OBJECT:
      return "DEAD_OBJECT";
    case FAILED_TRANSACTION:
      return "FAILED_TRANSACTION";
    case BAD_INDEX:
      return "BAD_INDEX";
    case NOT_ENOUGH_DATA:
      return "NOT_ENOUGH_DATA";
    case WOULD_BLOCK:
      return "WOULD_BLOCK";
    case TIMED_OUT:
      return "TIMED_OUT";
    case UNKNOWN_TRANSACTION:
      return "UNKNOWN_TRANSACTION";
    case FDS_NOT_ALLOWED:
      return "FDS_NOT_ALLOWED";
    case UNEXPECTED_NULL:
      return "UNEXPECTED_NULL";
    default:
      // Codes without a name come out as their decimal value.
      return std::to_string(s);
  }
}

namespace hardware {

Status Status::fromExceptionCode(int32_t exceptionCode, const char* message) {
  Status s;
  // A null message is stored as an empty one.
  s.setException(exceptionCode, message != nullptr ? message : "");
  return s;
}

Status Status::fromStatusT(status_t status) {
  Status s;
  s.setFromStatusT(status);
  return s;
}

void Status::setException(int32_t exceptionCode, const std::string& message) {
  mException = exceptionCode;
  // An exception loses any specific status_t: every exception other than EX_NONE reports
  // UNKNOWN_ERROR.
  mErrorCode = exceptionCode == EX_NONE ? OK : UNKNOWN_ERROR;
  mMessage = message;
}

void Status::setFromStatusT(status_t status) {
  // OK maps to EX_NONE; any other code keeps its value and becomes EX_TRANSACTION_FAILED, with the
  // message cleared.
  mException = status == OK ? EX_NONE : EX_TRANSACTION_FAILED;
  mErrorCode = status;
  mMessage.clear();
}

std::string Status::description() const {
  if (mException == EX_NONE) return "No error";
  std::string d = "Status(" + std::to_string(mException) + ", ";
  if (mException == EX_TRANSACTION_FAILED)
    d += statusToString(mErrorCode);
  else
    d += "EX";
  d += "): '" + mMessage + "'";
  return d;
}

status_t Status::writeToParcel(HwParcel* parcel) const {
  status_t err = parcel->writeInt32(mException);
  // A success is written as just the exception word, matching readFromParcel, which stops after
  // it.
  if (err != OK || mException == EX_NONE) return err;
  err = parcel->writeInt32(mErrorCode);
  if (err != OK) return err;
  return parcel->writeInterfaceToken(mMessage.c_str());
}

status_t Status::readFromParcel(const HwParcel& parcel) {
  int32_t exception = 0;
  status_t err = parcel.readInt32(&exception);
  if (err != OK) return err;
  if (exception == EX_NONE) {
    *this = Status();
    return OK;
  }
  int32_t code = 0;
  err = parcel.readInt32(&code);
  if (err != OK) return err;
  // The message travels like a token: length, characters, NUL, padding.
  uint32_t len = 0;
  err = parcel.readUint32(&len);
  if (err != OK) return err;
  // Length plus NUL rounded up to whole words: len 5 gives (5 + 1 + 3) & ~3 = 8 bytes, or two
  // words.
  size_t padded = (size_t(len) + 1 + 3) & ~size_t(3);
  // The length and the bytes left are checked before anything is allocated or read.
  if (len > 4096 || parcel.dataPosition() > parcel.dataSize() || parcel.dataSize() - parcel.dataPosition() < padded) {
    return BAD_VALUE;
  }
  std::string message(padded, '\0');
  for (size_t i = 0; i < padded; i += 4) {
    int32_t word = 0;
    parcel.readInt32(&word);
    // Each word is unpacked low byte first into four characters of the message.
    for (size_t b = 0; b < 4; ++b) message[i + b] = static_cast<char>((static_cast<uint32_t>(word) >> (8 * b)) & 0xff);
  }
  if (message[len] != '\0') return BAD_VALUE;
  message.resize(len);
  // Fields are assigned only after the whole message checked out, so a failed read leaves this
  // Status as it was.
  mException = exception;
  mErrorCode = code;
  mMessage = message;
  return OK;
}

namespace details {

void logAlwaysFatal(const char* tag, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  // Longer messages are cut to fit the 1024-byte buffer.
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  __android_log_write(ANDROID_LOG_FATAL, tag, text);
  abort();
}

void return_status::assertOk() const {
  if (!isOk()) logAlwaysFatal("HidlStatus", "value taken from a failed call: %s", description().c_str());
}

}  // namespace details
}  // namespace hardware
}  // namespace android
