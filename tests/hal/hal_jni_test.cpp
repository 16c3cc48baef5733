// The JNI helpers against a real JVM: binding natives to a Java class,
// throwing Java exceptions, borrowing string characters.
#include <gtest/gtest.h>

#include <jni.h>
#include <string>

#include "hal_test_util.h"
#include "jni_helpers.h"
#include "jvm_test_util.h"

using fp::JavaString;
using fp::JniUtil;
using fp::test::kTagError;

namespace {

// Registered with gtest during static initialisation, so the environment's SetUp runs before any
// test of this binary and its TearDown after all of them.
const auto* const g_jvm_environment =
    ::testing::AddGlobalTestEnvironment(new fp::test::JvmEnvironment(HAL_JNI_CLASSES));
// A reference to main_env, not a copy, so each test reads the value the environment set in its
// SetUp.
JNIEnv* const& g_env = fp::test::JvmEnvironment::main_env;

// Takes ownership of `s`: its local reference is deleted after copying. A pending exception or a
// null result gives "(null)", so it can wrap a Java call's result directly.
std::string utf8(JNIEnv* env, jstring s) {
  if (env->ExceptionCheck() || s == nullptr) return "(null)";
  const char* chars = env->GetStringUTFChars(s, nullptr);
  std::string out = chars;
  env->ReleaseStringUTFChars(s, chars);
  env->DeleteLocalRef(s);
  return out;
}

// Class name of the pending exception (which is cleared), or "" when none.
std::string take_exception(JNIEnv* env, std::string* message = nullptr) {
  jthrowable t = env->ExceptionOccurred();
  if (t == nullptr) return "";
  // The exception is cleared before the lookups and calls below, which JNI does not allow while
  // one is pending.
  env->ExceptionClear();
  jclass cls = env->GetObjectClass(t);
  jclass class_class = env->FindClass("java/lang/Class");
  // Class.getName gives the dotted name, e.g. "java.lang.UnsatisfiedLinkError", the form the tests
  // compare with.
  std::string name = utf8(env, static_cast<jstring>(env->CallObjectMethod(
                                   cls, env->GetMethodID(class_class, "getName", "()Ljava/lang/String;"))));
  // getMessage may return null, which utf8 turns into "(null)".
  if (message != nullptr) {
    jclass throwable = env->FindClass("java/lang/Throwable");
    *message = utf8(env, static_cast<jstring>(env->CallObjectMethod(
                             t, env->GetMethodID(throwable, "getMessage", "()Ljava/lang/String;"))));
    env->DeleteLocalRef(throwable);
  }
  env->DeleteLocalRef(class_class);
  env->DeleteLocalRef(cls);
  env->DeleteLocalRef(t);
  return name;
}

// The newest line of the HAL log, as "<tag>|<text>".
std::string last_log_line() {
  size_t n = android_log_capture_count();
  if (n == 0) return "";
  char tag[64], text[512];
  // The newest line has index n - 1; the n == 0 case has returned before this, so the index cannot
  // wrap.
  android_log_capture_line(n - 1, tag, sizeof tag, text, sizeof text);
  return std::string(tag) + "|" + text;
}

// Registered below as fpjni/Probe's native twice(I)I; as a static native it receives the class,
// which it does not use.
jint twice(JNIEnv*, jclass, jint value) { return 2 * value; }

// Swaps the JVM's function table of `env` for a copy that counts the calls
// whose pairing matters (string characters fetched and released, class
// references found and deleted) and passes everything on; put back when done.
struct CountingEnv {
  // The counters are static because the table entries are captureless lambdas converted to plain
  // function pointers, which cannot reach an instance.
  static inline const JNINativeInterface_* real = nullptr;
  static inline int gets = 0;
  static inline int releases = 0;
  static inline const char* released = nullptr;
  static inline jclass found = nullptr;
  static inline int deletes = 0;
  static inline jobject deleted = nullptr;
  JNIEnv* env;
  JNINativeInterface_ table{};

  explicit CountingEnv(JNIEnv* jvm_env) : env(jvm_env) {
    real = jvm_env->functions;
    // Reset by every constructor, so each check counts only what happened since this instance
    // began.
    gets = releases = deletes = 0;
    released = nullptr;
    found = nullptr;
    deleted = nullptr;
    // The whole table is copied first, so every function not replaced below stays the JVM's own.
    table = *real;
    table.GetStringUTFChars = [](JNIEnv* e, jstring s, jboolean* copy) {
      ++gets;
      return real->GetStringUTFChars(e, s, copy);
    };
    table.ReleaseStringUTFChars = [](JNIEnv* e, jstring s, const char* chars) {
      ++releases;
      released = chars;
      real->ReleaseStringUTFChars(e, s, chars);
    };
    // Only the most recent FindClass result is kept.
    table.FindClass = [](JNIEnv* e, const char* name) { return found = real->FindClass(e, name); };
    table.DeleteLocalRef = [](JNIEnv* e, jobject ref) {
      ++deletes;
      deleted = ref;
      real->DeleteLocalRef(e, ref);
    };
    // From here every call through `env`, including those made inside JniUtil, goes through this
    // copy.
    env->functions = &table;
  }
  // The statics are shared, so only one instance may be alive at a time: a second would record the
  // first's table as `real`.
  ~CountingEnv() { env->functions = real; }
  // `env->functions` points at this object's own `table`, so copies are not allowed.
  CountingEnv(const CountingEnv&) = delete;
  CountingEnv& operator=(const CountingEnv&) = delete;
};

TEST(JniRegister, BindsNativesTheJavaSideThenCalls) {
  JNIEnv* env = g_env;
  jclass probe = env->FindClass("fpjni/Probe");
  ASSERT_NE(probe, nullptr);
  jmethodID call_twice = env->GetStaticMethodID(probe, "callTwice", "(I)I");
  ASSERT_NE(call_twice, nullptr);

  // Unbound, the Java call has no native to reach.
  env->CallStaticIntMethod(probe, call_twice, 21);
  EXPECT_EQ(take_exception(env), "java.lang.UnsatisfiedLinkError");

  const JNINativeMethod methods[] = {{const_cast<char*>("twice"), const_cast<char*>("(I)I"),
                                      reinterpret_cast<void*>(&twice)}};
  // Counting starts after the test's own FindClass, so `found` and `deletes` show only what
  // registerMethods does.
  CountingEnv counting(env);
  ASSERT_EQ(JniUtil::registerMethods(env, "fpjni/Probe", methods, 1), 0);
  // The class reference it looked up is given back.
  ASSERT_NE(CountingEnv::found, nullptr);
  // One delete, of the reference FindClass returned: registerMethods frees its class lookup.
  EXPECT_EQ(CountingEnv::deletes, 1);
  EXPECT_EQ(CountingEnv::deleted, CountingEnv::found);
  // Both signs pass through the native unchanged, e.g. -1000 comes back as -2000.
  for (jint value : {21, -1000}) {
    EXPECT_EQ(env->CallStaticIntMethod(probe, call_twice, value), 2 * value);
    EXPECT_EQ(take_exception(env), "");
  }
  env->DeleteLocalRef(probe);
}

TEST(JniRegister, FailuresLogAndReturnMinusOne) {
  JNIEnv* env = g_env;
  struct Case {
    const char* class_name;
    const char* method;
    const char* signature;
    const char* pending;
    const char* line;
  } cases[] = {
      {"fpjni/Missing", "twice", "(I)I", "java.lang.NoClassDefFoundError",
       "jni_util  Can't find class fpjni/Missing\n"},
      {"fpjni/Probe", "noSuchMethod", "(I)I", "java.lang.NoSuchMethodError",
       "jni_util  RegisterNatives failed (fpjni/Probe)\n"},
      {"fpjni/Probe", "twice", "(J)J", "java.lang.NoSuchMethodError",
       "jni_util  RegisterNatives failed (fpjni/Probe)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.class_name) + "." + c.method + c.signature);
    android_log_capture_clear();
    const JNINativeMethod methods[] = {
        {const_cast<char*>(c.method), const_cast<char*>(c.signature), reinterpret_cast<void*>(&twice)}};
    CountingEnv counting(env);
    EXPECT_EQ(JniUtil::registerMethods(env, c.class_name, methods, 1), -1);
    // When the class is missing, FindClass returns null and nothing is deleted, so 0 deletes are
    // expected and `deleted` stays null, equal to `found`; otherwise there is exactly one.
    EXPECT_EQ(CountingEnv::deletes, CountingEnv::found != nullptr ? 1 : 0);
    EXPECT_EQ(CountingEnv::deleted, CountingEnv::found);
    // The JVM's own error stays pending for the caller.
    EXPECT_EQ(take_exception(env), c.pending);
    EXPECT_EQ(android_log_capture_count(), 1u);
    // The expected line is the error tag, "|", then the helper's text with its trailing newline.
    EXPECT_EQ(last_log_line(), std::string(kTagError) + "|" + c.line);
  }
}

TEST(JniThrow, ThrowsTheNamedClassWithTheMessageCutTo255) {
  JNIEnv* env = g_env;
  // 300 'q' plus " 1" is 302 bytes; the message keeps the first 255.
  const std::string long_text(300, 'q');
  // 254 'x' then the two bytes of 'é': byte 255 would split the character, so the whole character
  // and the " 2" after it are dropped, leaving 254 'x'.
  const std::string cut_in_char = std::string(254, 'x') + "\xc3\xa9";  // 'é' straddles the end
  struct Case {
    const char* text;
    int number;
    std::string expected;
  } cases[] = {
      {"bad state", 7, "bad state 7"},
      {long_text.c_str(), 1, (long_text + " 1").substr(0, 255)},
      {cut_in_char.c_str(), 2, std::string(254, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.substr(0, 20));
    CountingEnv counting(env);
    JniUtil::ThrowException(env, "java/lang/IllegalStateException", "%s %d", c.text, c.number);
    ASSERT_NE(CountingEnv::found, nullptr);
    // The class looked up for the throw is given back.
    EXPECT_EQ(CountingEnv::deleted, CountingEnv::found);
    std::string message;
    EXPECT_EQ(take_exception(env, &message), "java.lang.IllegalStateException");
    EXPECT_EQ(message, c.expected);
  }

  android_log_capture_clear();
  JniUtil::ThrowException(env, "fpjni/NoSuchException", "lost %d", 1);
  std::string message;
  // The failed lookup's NoClassDefFoundError is what stays pending; the formatted text is not its
  // message.
  EXPECT_EQ(take_exception(env, &message), "java.lang.NoClassDefFoundError");
  EXPECT_EQ(message.find("lost"), std::string::npos);
  EXPECT_EQ(last_log_line(), std::string(kTagError) + "|jni_util  couldn't find class fpjni/NoSuchException\n");
}

TEST(JniString, FetchesOnceAndReleasesOnlyWhatItFetched) {
  JNIEnv* env = g_env;
  CountingEnv counting(env);
  jstring text = env->NewStringUTF("fingerprint \xc3\xa9");
  ASSERT_NE(text, nullptr);

  const char* first = nullptr;
  {
    JavaString s(env, text);
    first = s.c_str();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "fingerprint \xc3\xa9");
    // The same pointer and still one fetch: the characters are kept after the first c_str.
    EXPECT_EQ(s.c_str(), first);
    EXPECT_EQ(CountingEnv::gets, 1);
    EXPECT_EQ(CountingEnv::releases, 0);
  }
  EXPECT_EQ(CountingEnv::releases, 1);
  // The release gets the exact pointer that was fetched.
  EXPECT_EQ(CountingEnv::released, first);

  { JavaString unused(env, text); }
  // A JavaString whose c_str is never called fetches nothing and releases nothing.
  EXPECT_EQ(CountingEnv::gets, 1);
  EXPECT_EQ(CountingEnv::releases, 1);
  env->DeleteLocalRef(text);
}

}  // namespace
