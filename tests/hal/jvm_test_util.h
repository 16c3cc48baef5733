// The one JVM of a JNI test program (a JVM can be created only once per
// process): created before the first test with the given class path and
// -Xcheck:jni, destroyed after the last. Everything the JVM writes (its
// -Xcheck:jni warnings among it) is kept for the tests to read.
#pragma once

#include <gtest/gtest.h>

#include <jni.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace fp::test {

class JvmEnvironment : public ::testing::Environment {
 public:
  explicit JvmEnvironment(std::string class_path) : class_path_("-Djava.class.path=" + std::move(class_path)) {}

  void SetUp() override {
    JavaVMOption options[] = {
        {const_cast<char*>(class_path_.c_str()), nullptr},
        {const_cast<char*>("-Xmx64m"), nullptr},
        {const_cast<char*>("-XX:+UseSerialGC"), nullptr},
        {const_cast<char*>("-Xcheck:jni"), nullptr},
        {const_cast<char*>("vfprintf"), reinterpret_cast<void*>(keep_output)},
    };
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_10;
    args.nOptions = sizeof options / sizeof options[0];
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    void* env = nullptr;
    ASSERT_EQ(JNI_CreateJavaVM(&vm, &env, &args), JNI_OK);
    main_env = static_cast<JNIEnv*>(env);
  }
  void TearDown() override {
    if (vm != nullptr) vm->DestroyJavaVM();
  }

  // What the JVM wrote so far.
  static std::string output() {
    std::lock_guard<std::mutex> lock(output_mu);
    return written;
  }

  static inline JavaVM* vm = nullptr;
  static inline JNIEnv* main_env = nullptr;  // of the thread that created the JVM

 private:
  static jint keep_output(FILE*, const char* format, va_list ap) {
    char text[4096];
    int n = vsnprintf(text, sizeof text, format, ap);
    std::lock_guard<std::mutex> lock(output_mu);
    written += text;
    return n;
  }

  std::string class_path_;
  static inline std::mutex output_mu;
  static inline std::string written;
};

}  // namespace fp::test
