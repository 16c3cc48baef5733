// Helpers for the JNI front end: registering native methods on a Java class,
// throwing a Java exception with a formatted message, and borrowing the UTF-8
// characters of a Java string for as long as a scope needs them.
#pragma once

#include <jni.h>

namespace fp {

class JniUtil {
 public:
  // Binds `count` native methods to the class named `class_name` ("pkg/Name").
  // 0 on success; FP_HAL_FAILED when the class cannot be found or the JVM refuses a
  // method. The JVM's own exception from the failed lookup stays pending for
  // the caller (a library load then fails with it).
  static int registerMethods(JNIEnv* env, const char* class_name, const JNINativeMethod* methods, jint count);

  // Throws a new exception of class `class_name` whose message is the
  // formatted text, cut to 255 characters. When the class cannot be found
  // nothing of ours is thrown (the JVM's lookup error stays pending).
  static void ThrowException(JNIEnv* env, const char* class_name, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  static constexpr int kMessageBytes = 256;
};

// The UTF-8 characters of a Java string, fetched from the JVM on the first
// c_str() and given back when this goes out of scope.
class JavaString {
 public:
  JavaString(JNIEnv* env, jstring string) : env_(env), string_(string) {}
  ~JavaString();
  JavaString(const JavaString&) = delete;
  JavaString& operator=(const JavaString&) = delete;

  // The characters (modified UTF-8), or null when the JVM could not give them.
  const char* c_str();

 private:
  JNIEnv* env_;
  jstring string_;
  const char* chars_ = nullptr;
};

}  // namespace fp
