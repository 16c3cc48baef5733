/*
 * Thin helpers over the JNI environment: registerMethods and ThrowException each look up a Java
 * class, use it once and release the local reference, while JavaString fetches a Java string's
 * characters only on the first c_str() and gives them back in its destructor. ThrowException
 * formats into a fixed buffer and, when the text was cut, trims any partial UTF-8 character before
 * handing it to the JVM.
 */
#include "fp_hal_status.h"
#include "jni_helpers.h"

#include <cstdarg>
#include <cstdio>

#include "fp_log.h"

namespace fp {
namespace {

// A message cut to its buffer may end inside a multi-byte character; the JVM
// must be handed well-formed UTF-8, so the broken tail is dropped.
void drop_cut_character(char* text, size_t length) {
  // Walks back over continuation bytes (10xxxxxx) to find the last lead byte; for example, with
  // length 255 and text[254] == 0xE2, lead stays 255, need is 3, only 1 byte is present, so the
  // string ends at 254.
  size_t lead = length;
  while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == 0) return;
  unsigned char first = static_cast<unsigned char>(text[lead - 1]);
  size_t need = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  if (length - (lead - 1) < need) text[lead - 1] = '\0';
}

}  // namespace

int JniUtil::registerMethods(JNIEnv* env, const char* class_name, const JNINativeMethod* methods, jint count) {
  jclass cls = env->FindClass(class_name);
  if (cls == nullptr) {
    FP_LOGE("jni_util  Can't find class %s\n", class_name);
    return FP_HAL_FAILED;
  }
  int rc = 0;
  if (env->RegisterNatives(cls, methods, count) < 0) {
    FP_LOGE("jni_util  RegisterNatives failed (%s)\n", class_name);
    rc = FP_HAL_FAILED;
  }
  // The class reference is released on both outcomes, so repeated registrations leak no local
  // references.
  env->DeleteLocalRef(cls);
  return rc;
}

void JniUtil::ThrowException(JNIEnv* env, const char* class_name, const char* format, ...) {
  jclass cls = env->FindClass(class_name);
  if (cls == nullptr) {
    FP_LOGE("jni_util  couldn't find class %s\n", class_name);
    return;
  }
  char message[kMessageBytes];
  va_list ap;
  va_start(ap, format);
  int full = vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  // vsnprintf reports the untruncated length; when that reaches the buffer size, only sizeof
  // message - 1 bytes were written, and only then can the tail be a partial character.
  if (full >= static_cast<int>(sizeof message)) drop_cut_character(message, sizeof message - 1);
  env->ThrowNew(cls, message);
  env->DeleteLocalRef(cls);
}

JavaString::~JavaString() {
  if (chars_ != nullptr) env_->ReleaseStringUTFChars(string_, chars_);
}

const char* JavaString::c_str() {
  // The characters are fetched once and cached; a null result leaves chars_ null, so the next call
  // asks the JVM again and the destructor releases nothing.
  if (chars_ == nullptr) chars_ = env_->GetStringUTFChars(string_, nullptr);
  return chars_;
}

}  // namespace fp
