// The JNI front end in a real OpenJDK 17 JVM: the JVM loads the delivered
// library with System.load, the library binds its natives to
// com.fp.FingerprintDaemon.FingerprintDaemonNative, and the natives run the
// facade over the real proxy and board with a scripted trusted application.
// -Xcheck:jni is on and every word the JVM writes is kept: it must not warn.
#include <gtest/gtest.h>

#include <jni.h>

#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "hal_test_util.h"
#include "jvm_test_util.h"
#include "stack_test_util.h"

namespace fp::test {
namespace {

const auto* const g_jvm_environment =
    ::testing::AddGlobalTestEnvironment(new JvmEnvironment(HAL_DAEMON_JNI_CLASSES));

constexpr const char kClass[] = "com/fp/FingerprintDaemon/FingerprintDaemonNative";

// Calls of the Java class's static methods by name and signature.
class Daemon {
 public:
  explicit Daemon(JNIEnv* env) : env_(env), cls_(env->FindClass(kClass)) {}
  jclass cls() const { return cls_; }
  jmethodID method(const char* name, const char* signature) {
    jmethodID id = env_->GetStaticMethodID(cls_, name, signature);
    EXPECT_NE(id, nullptr) << name;
    return id;
  }
  jint i(const char* name, const char* signature, ...) {
    va_list ap;
    va_start(ap, signature);
    jint r = env_->CallStaticIntMethodV(cls_, method(name, signature), ap);
    va_end(ap);
    EXPECT_FALSE(env_->ExceptionCheck()) << name;
    return r;
  }
  jlong j(const char* name) {
    jlong r = env_->CallStaticLongMethod(cls_, method(name, "()J"));
    EXPECT_FALSE(env_->ExceptionCheck()) << name;
    return r;
  }
  jobject make(const char* name) {
    jmethodID ctor = env_->GetMethodID(cls_, "<init>", "(Ljava/lang/String;)V");
    jstring s = env_->NewStringUTF(name);
    jobject o = env_->NewObject(cls_, ctor, s);
    EXPECT_FALSE(env_->ExceptionCheck());
    env_->DeleteLocalRef(s);
    return o;
  }
  void init(jobject o) {
    env_->CallStaticVoidMethod(cls_, method("nativeInit", "(Lcom/fp/FingerprintDaemon/FingerprintDaemonNative;)V"), o);
    EXPECT_FALSE(env_->ExceptionCheck());
  }
  jbyteArray bytes(const std::vector<uint8_t>& v) {
    jbyteArray a = env_->NewByteArray(static_cast<jsize>(v.size()));
    env_->SetByteArrayRegion(a, 0, static_cast<jsize>(v.size()), reinterpret_cast<const jbyte*>(v.data()));
    EXPECT_FALSE(env_->ExceptionCheck());
    return a;
  }
  std::vector<int32_t> fids() {
    auto a = static_cast<jintArray>(env_->CallStaticObjectMethod(cls_, method("nativeGetEnrolledFids", "()[I")));
    EXPECT_FALSE(env_->ExceptionCheck());
    std::vector<int32_t> out;
    if (a == nullptr) return {-1};  // null
    out.resize(static_cast<size_t>(env_->GetArrayLength(a)));
    env_->GetIntArrayRegion(a, 0, static_cast<jsize>(out.size()), reinterpret_cast<jint*>(out.data()));
    env_->DeleteLocalRef(a);
    return out;
  }
  std::vector<std::string> take(int count) {
    auto a = static_cast<jobjectArray>(
        env_->CallStaticObjectMethod(cls_, method("take", "(IJ)[Ljava/lang/String;"), count, jlong{10000}));
    EXPECT_FALSE(env_->ExceptionCheck());
    std::vector<std::string> out;
    if (a == nullptr) return out;
    for (jsize k = 0; k < env_->GetArrayLength(a); ++k) {
      auto s = static_cast<jstring>(env_->GetObjectArrayElement(a, k));
      EXPECT_FALSE(env_->ExceptionCheck());
      const char* chars = env_->GetStringUTFChars(s, nullptr);
      out.emplace_back(chars);
      env_->ReleaseStringUTFChars(s, chars);
      env_->DeleteLocalRef(s);
    }
    env_->DeleteLocalRef(a);
    return out;
  }

 private:
  JNIEnv* env_;
  jclass cls_;
};

bool worker_thread(const std::string& message) {
  return message.find(" on ") != std::string::npos && message.find(" on main") == std::string::npos;
}

class JniFrontEnd : public StackTest {
 protected:
  // The token bytes of the last AUTHORIZE_ENROL.
  std::vector<uint8_t> authorised_token() {
    std::vector<uint8_t> token;
    for (uint32_t id : sent()) (void)id;
    for (const Exchange& e : last_) {
      if (command_of(e) == TCI_FP_CMD_AUTHORIZE_ENROL) token.assign(e.request.begin() + 24, e.request.begin() + 93);
    }
    return token;
  }
};

TEST_F(JniFrontEnd, NativesOfTheDeliveredLibraryInAJvm) {
  JNIEnv* env = JvmEnvironment::main_env;
  Daemon d(env);
  ASSERT_NE(d.cls(), nullptr);
  jstring path = env->NewStringUTF(HAL_LIBRARY_PATH);
  env->CallStaticVoidMethod(d.cls(), d.method("load", "(Ljava/lang/String;)V"), path);
  env->DeleteLocalRef(path);
  ASSERT_FALSE(env->ExceptionCheck());

  // Bound, and without a facade every native has its answer.
  std::filesystem::create_directories(root_->root().host("/data/fp"));
  std::vector<uint8_t> token(69, 0);
  jbyteArray token_array = d.bytes(token);
  jbyteArray fp_path = d.bytes({'/', 'd', 'a', 't', 'a', '/', 'f', 'p'});
  EXPECT_EQ(d.i("nativeAuthenticate", "(JI)I", jlong{1}, 1), -2);
  EXPECT_EQ(d.i("nativeStopAuthentication", "()I"), -2);
  EXPECT_EQ(d.i("nativeEnroll", "([BII)I", token_array, 1, 60), -22);
  EXPECT_EQ(d.i("nativeSetActiveGroup", "(I[B)I", 1, fp_path), -22);
  EXPECT_EQ(d.j("nativePreEnroll"), -2);
  EXPECT_EQ(d.i("nativePostEnroll", "()I"), -2);
  EXPECT_EQ(d.i("nativeStopEnrollment", "()I"), -2);
  EXPECT_EQ(d.i("nativeRemove", "(II)I", 1, 1), -2);
  EXPECT_EQ(d.j("nativeGetAuthenticatorId"), -2);
  EXPECT_EQ(d.i("nativeOpenHal", "()I"), 0);
  EXPECT_EQ(d.i("nativeCloseHal", "()I"), -38);
  EXPECT_EQ(d.fids(), (std::vector<int32_t>{-1}));
  EXPECT_EQ(d.i("nativeServiceControl", "(II)I", 111, 0), -2);

  // The facade, opened over the scripted trusted application.
  jobject first = d.make("first");
  d.init(first);
  EXPECT_NE(d.i("nativeOpenHal", "()I"), 0);
  EXPECT_EQ(d.fids(), (std::vector<int32_t>{-1})) << "no finger: null, not an empty array";
  EXPECT_EQ(d.i("nativeSetActiveGroup", "(I[B)I", 1, fp_path), 0);

  // Paths: 4095 bytes reach the facade (which finds no such folder), 4096
  // do not.
  std::vector<uint8_t> long_path(4095, 'a');
  long_path[0] = '/';
  jbyteArray path_4095 = d.bytes(long_path);
  long_path.push_back('a');
  jbyteArray path_4096 = d.bytes(long_path);
  EXPECT_EQ(d.i("nativeSetActiveGroup", "(I[B)I", 1, path_4095), -22);
  EXPECT_EQ(hal_logged(kTagError, "Path name is too long"), 0u);
  EXPECT_EQ(hal_logged(kTagError, "fpdaemon_Impl set_active_group invoked, but path"), 1u);
  EXPECT_EQ(d.i("nativeSetActiveGroup", "(I[B)I", 1, path_4096), -22);
  EXPECT_EQ(hal_logged(kTagError, "Path name is too long"), 1u);
  EXPECT_EQ(hal_logged(kTagError, "fpdaemon_Impl set_active_group invoked, but path"), 1u);

  // A 68-byte token enrols with zero bytes of authenticator type 1; the
  // cancel message comes on the calling thread.
  sent();
  jbyteArray short_token = d.bytes(std::vector<uint8_t>(68, 0x77));
  EXPECT_EQ(d.i("nativeEnroll", "([BII)I", short_token, 1, 60), 0);
  EXPECT_EQ(d.i("nativeStopEnrollment", "()I"), 0);
  std::vector<uint8_t> expected(69, 0);
  expected[25] = 1;
  EXPECT_EQ(authorised_token(), expected);
  std::vector<std::string> got = d.take(1);
  EXPECT_EQ(got, (std::vector<std::string>{"-1 5 0 0 to first on main"}));

  // A 69-byte token goes as it is.
  for (size_t k = 0; k < token.size(); ++k) token[k] = static_cast<uint8_t>(k);
  jbyteArray full_token = d.bytes(token);
  EXPECT_EQ(d.i("nativeEnroll", "([BII)I", full_token, 1, 60), 0);
  EXPECT_EQ(d.i("nativeStopAuthentication", "()I"), 0);
  EXPECT_EQ(authorised_token(), token);
  EXPECT_EQ(d.take(1).size(), 1u);

  // Fingers the trusted application lists; a removal reaches Java from the
  // worker, without its remaining count; enumerating messages do not.
  TaAnswer list = answer(0);
  list.word(4, 0x31).word(8, 0x32).word(0x18, 2);
  ta_->always(TCI_FP_CMD_GET_ENROLLED_FIDS, list);
  EXPECT_EQ(d.fids(), (std::vector<int32_t>{0x31, 0x32}));
  EXPECT_EQ(d.i("nativeRemove", "(II)I", 0x31, 1), 0);
  got = d.take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("4 49 1 0 to first on ", 0), 0u) << got[0];
  EXPECT_TRUE(worker_thread(got[0])) << got[0];

  // A second nativeInit keeps the facade and swaps the object.
  jobject second = d.make("second");
  d.init(second);
  EXPECT_EQ(hal_logged(kTagError, "nativeInit, but daemon_jni_instance is not NULL"), 1u);
  EXPECT_EQ(d.i("nativeRemove", "(II)I", 0x32, 1), 0);
  got = d.take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("4 50 1 0 to second on ", 0), 0u) << got[0];

  EXPECT_NE(d.j("nativePreEnroll"), -2);
  EXPECT_EQ(d.i("nativePostEnroll", "()I"), 0);
  EXPECT_EQ(d.i("nativeServiceControl", "(II)I", 5000, 0), 0);
  EXPECT_EQ(d.i("nativeCloseHal", "()I"), 0);

  // Done: the library lets go of the facade and the references.
  void* library = dlopen(HAL_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  auto deregister = reinterpret_cast<int (*)(JNIEnv*)>(dlsym(library, "deregister_service"));
  ASSERT_NE(deregister, nullptr);
  EXPECT_EQ(deregister(env), 0);
  dlclose(library);
  EXPECT_EQ(qseecom_test_open_sessions(), 0);
  for (jobject o : {static_cast<jobject>(token_array), static_cast<jobject>(fp_path), static_cast<jobject>(path_4095),
                    static_cast<jobject>(path_4096), static_cast<jobject>(short_token),
                    static_cast<jobject>(full_token), first, second}) {
    env->DeleteLocalRef(o);
  }
  EXPECT_EQ(JvmEnvironment::output().find("WARNING"), std::string::npos) << JvmEnvironment::output();
}

}  // namespace
}  // namespace fp::test
