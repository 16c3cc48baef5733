// The JNI front end: when a Java daemon service loads the library, 14
// natives are bound to "com/fp/FingerprintDaemon/FingerprintDaemonNative"
// and fingerprint messages go back through its method notify(IIII)V. The
// natives forward to the facade held in daemon_jni_instance, whose worker
// attaches itself to the Java VM.
#include <jni.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "fp_hal_status.h"
#include "fpdaemon_impl.h"
#include "fp_config.h"
#include "fp_log.h"
#include "fp_tool_services.h"
#include "jni_helpers.h"
#include "jni_util.h"

// Declared before the anonymous namespace because nativeInit registers it with the facade, while
// its definition sits in the extern "C" block below.
extern "C" void hal_notify_callback(const fingerprint_msg_t* msg, void* env);

namespace {

// The natives are registered on this class, and notify(IIII)V is looked up on it.
constexpr const char kClassName[] = "com/fp/FingerprintDaemon/FingerprintDaemonNative";
constexpr jint kJniVersion = JNI_VERSION_1_4;
// Path arrays must be shorter than this, leaving room for the zero that ends the string in the
// zeroed buffer.
constexpr int kPathBytes = 4096;
// Room for enrolled ids; a count outside 1..20 makes nativeGetEnrolledFids return null, so no
// enrolled finger gives null rather than an empty array.
constexpr int32_t kFidRoom = 20;
// Pause between close_hal and deleting the facade after a failed open.
constexpr int kOpenFailWaitMs = 10;

// Saved by JNI_OnLoad and handed to each facade that nativeInit creates.
JavaVM* gvm = nullptr;
jclass g_class = nullptr;
// Found once at registration; hal_notify_callback drops messages while it is null.
jmethodID g_notify = nullptr;
// The Java object of nativeInit. A second nativeInit swaps it while the
// worker may be delivering a message: both sides take this lock.
std::mutex g_object_mu;
jobject g_object = nullptr;
// Written by nativeInit and nativeOpenHal and cleared by deregister_service; each native loads it
// once per call.
std::atomic<fpDameonImpl*> daemon_jni_instance{nullptr};

fpDameonImpl* facade(const char* signature) {
  fpDameonImpl* d = daemon_jni_instance.load();
  if (d == nullptr) FP_LOGE("FingerprintDaemonNative %s daemon is not inited", signature);
  return d;
}

// The worker thread joins the Java VM so that it can call notify.
int attach_thread(void* vm, void** env) {
  JNIEnv* e = nullptr;
  // Errors from AttachCurrentThread reach the facade as FP_HAL_FAILED; env is written only on
  // success.
  if (static_cast<JavaVM*>(vm)->AttachCurrentThread(reinterpret_cast<void**>(&e), nullptr) != JNI_OK) {
    return FP_HAL_FAILED;
  }
  *env = e;
  return 0;
}

void detach_thread(void* vm) { static_cast<JavaVM*>(vm)->DetachCurrentThread(); }

int env_of_thread(void* vm, void** env) {
  return static_cast<JavaVM*>(vm)->GetEnv(env, kJniVersion) == JNI_OK ? 0 : FP_HAL_FAILED;
}

// Passed to thread_task_set_jvm_ops in JNI_OnLoad, before any native can run.
const thread_task_jvm_ops kJvmOps = {attach_thread, detach_thread, env_of_thread};

// ---------------------------------------------------------------------------
// Natives

jint nativeAuthenticate(JNIEnv*, jobject, jlong operation_id, jint gid) {
  FP_LOGD("FingerprintDaemonNative nativeAuthenticate(sid=%lld, gid=%d", static_cast<long long>(operation_id), gid);
  fpDameonImpl* d = facade("jint nativeAuthenticate(JNIEnv *, jobject, jlong, jint)");
  return d != nullptr ? d->authenticate(static_cast<uint64_t>(operation_id), gid) : FP_HAL_UNAVAILABLE;
}

jint nativeStopAuthentication(JNIEnv*, jobject) {
  FP_LOGD("FingerprintDaemonNative nativeStopAuthentication()");
  fpDameonImpl* d = facade("jint nativeStopAuthentication(JNIEnv *, jobject)");
  return d != nullptr ? d->cancel() : FP_HAL_UNAVAILABLE;
}

jint nativeEnroll(JNIEnv* env, jobject, jbyteArray token, jint gid, jint timeout) {
  FP_LOGD("FingerprintDaemonNative nativeEnroll(gid=%d, timeout=%d)", gid, timeout);
  fpDameonImpl* d = daemon_jni_instance.load();
  // A null token and a closed HAL are both reported as FP_HAL_INVALID_ARGUMENT.
  if (token == nullptr || d == nullptr) {
    FP_LOGE("FingerprintDaemonNative %s invalid para", "jint nativeEnroll(JNIEnv *, jobject, jbyteArray, jint, jint)");
    return FP_HAL_INVALID_ARGUMENT;
  }
  jsize length = env->GetArrayLength(token);
  jbyte* bytes = env->GetByteArrayElements(token, nullptr);
  if (bytes == nullptr) return FP_HAL_INVALID_ARGUMENT;
  hw_auth_token_t hat;
  // A token of the wrong size is not copied: enrollment goes on with a zeroed token whose byte at
  // the authenticator_type offset is set to 1.
  if (length != static_cast<jsize>(sizeof hat)) {
    FP_LOGD("FingerprintDaemonNative nativeEnroll() : invalid token size %d\n", static_cast<int>(length));
    memset(&hat, 0, sizeof hat);
    reinterpret_cast<uint8_t*>(&hat)[offsetof(hw_auth_token_t, authenticator_type)] = 1;
  } else {
    memcpy(&hat, bytes, sizeof hat);
  }
  jint rc = d->enroll(&hat, gid, timeout);
  // Released with mode 0 only after the facade returns, so the elements stay valid for the whole
  // enroll call.
  env->ReleaseByteArrayElements(token, bytes, 0);
  return rc;
}

jint nativeSetActiveGroup(JNIEnv* env, jobject, jint gid, jbyteArray path) {
  fpDameonImpl* d = daemon_jni_instance.load();
  if (path == nullptr || d == nullptr) {
    FP_LOGE("FingerprintDaemonNative %s invalid para", "jint nativeSetActiveGroup(JNIEnv *, jobject, jint, jbyteArray)");
    return FP_HAL_INVALID_ARGUMENT;
  }
  jsize length = env->GetArrayLength(path);
  jbyte* bytes = env->GetByteArrayElements(path, nullptr);
  if (bytes == nullptr) return FP_HAL_INVALID_ARGUMENT;
  // A path of 4096 bytes or more is refused; JNI_ABORT releases the elements without copying back.
  if (length >= kPathBytes) {
    FP_LOGE("FingerprintDaemonNative Path name is too long\n");
    env->ReleaseByteArrayElements(path, bytes, JNI_ABORT);
    return FP_HAL_INVALID_ARGUMENT;
  }
  // Zero-filled, so a copied path of up to 4095 bytes still ends with a zero.
  char buffer[kPathBytes] = {};
  memcpy(buffer, bytes, static_cast<size_t>(length));
  FP_LOGD("FingerprintDaemonNative nativeSetActiveGroup() path: %s, gid: %d\n", buffer, gid);
  jint rc = d->set_active_group(gid, buffer);
  env->ReleaseByteArrayElements(path, bytes, 0);
  return rc;
}

jlong nativePreEnroll(JNIEnv*, jobject) {
  FP_LOGD("FingerprintDaemonNative nativePreEnroll()");
  fpDameonImpl* d = facade("jlong nativePreEnroll(JNIEnv *, jobject)");
  return d != nullptr ? static_cast<jlong>(d->pre_enroll()) : static_cast<jlong>(FP_HAL_UNAVAILABLE);
}

jint nativePostEnroll(JNIEnv*, jobject) {
  FP_LOGD("FingerprintDaemonNative nativePostEnroll()");
  fpDameonImpl* d = facade("jint nativePostEnroll(JNIEnv *, jobject)");
  return d != nullptr ? d->post_enroll() : FP_HAL_UNAVAILABLE;
}

jint nativeStopEnrollment(JNIEnv*, jobject) {
  FP_LOGD("FingerprintDaemonNative nativeStopEnrollment()");
  fpDameonImpl* d = facade("jint nativeStopEnrollment(JNIEnv *, jobject)");
  return d != nullptr ? d->cancel() : FP_HAL_UNAVAILABLE;
}

jint nativeRemove(JNIEnv*, jobject, jint fid, jint gid) {
  FP_LOGD("FingerprintDaemonNative nativeRemove(fid=%d, gid=%d)\n", fid, gid);
  fpDameonImpl* d = facade("jint nativeRemove(JNIEnv *, jobject, jint, jint)");
  return d != nullptr ? d->delete_fid(gid, fid) : FP_HAL_UNAVAILABLE;
}

jlong nativeGetAuthenticatorId(JNIEnv*, jobject) {
  FP_LOGD("FingerprintDaemonNative nativeGetAuthenticatorId()");
  fpDameonImpl* d = facade("jlong nativeGetAuthenticatorId(JNIEnv *, jobject)");
  return d != nullptr ? static_cast<jlong>(d->get_authenticator_id()) : static_cast<jlong>(FP_HAL_UNAVAILABLE);
}

jint nativeOpenHal(JNIEnv*, jobject) {
  FP_LOGD("FingerprintDaemonNative nativeOpenHal invoked");
  fpDameonImpl* d = facade("jint nativeOpenHal(JNIEnv *, jobject)");
  if (d == nullptr) return 0;
  int32_t rc = d->open_hal();
  // open_hal reports success as nonzero; only then is the navigator switched on, and only when the
  // configuration has the navigator feature.
  if (rc != 0) {
    if (get_fp_config_feature_navigator() != 0) d->service_control(FP_SERVICE_CONTROL_CMD_NAVIGATOR_ENABLE, 1);
  } else if (!fpDameonImpl::in_callback()) {
    FP_LOGD("FingerprintDaemonNative fp_openHal return 0, fpdvorantis try suiside");
    d->close_hal();
    fp_sleep_ms(kOpenFailWaitMs);
    // The pointer is cleared before delete, so later natives see a closed HAL rather than a freed
    // facade.
    daemon_jni_instance.store(nullptr);
    delete d;
  }
  FP_LOGD("FingerprintDaemonNative open_hal ret = %d\n", rc);
  return rc;
}

jint nativeCloseHal(JNIEnv*, jobject) {
  FP_LOGD("FingerprintDaemonNative nativeCloseHal()");
  fpDameonImpl* d = facade("jint nativeCloseHal(JNIEnv *, jobject)");
  // Unlike the other natives, a missing facade here reports FP_HAL_NOT_SUPPORTED.
  return d != nullptr ? d->close_hal() : FP_HAL_NOT_SUPPORTED;
}

void nativeInit(JNIEnv* env, jobject, jobject object) {
  {
    // The object is replaced under g_object_mu on every call, even when the facade already exists;
    // a null object leaves notify no target.
    std::lock_guard<std::mutex> lock(g_object_mu);
    if (g_object != nullptr) env->DeleteGlobalRef(g_object);
    g_object = object != nullptr ? env->NewGlobalRef(object) : nullptr;
  }
  // Only the first nativeInit, or the first after a failed open or deregister_service, creates a
  // facade; later calls keep the running one.
  if (daemon_jni_instance.load() != nullptr) {
    FP_LOGE("FingerprintDaemonNative nativeInit, but daemon_jni_instance is not NULL ");
    return;
  }
  FP_LOGD("FingerprintDaemonNative nativeInit create daemon_jni_instance instance\n");
  fpDameonImpl* d = new fpDameonImpl(gvm, nullptr, fp_create_tool_service);
  if (d == nullptr) {
    FP_LOGE("FingerprintDaemonNative nativeInit out of memory");
    return;
  }
  // The callback is set before the pointer is published, so no native can reach a facade that has
  // no callback yet.
  d->set_notify(hal_notify_callback);
  daemon_jni_instance.store(d);
}

jintArray nativeGetEnrolledFids(JNIEnv* env, jobject) {
  FP_LOGD("FingerprintDaemonNative nativeGetEnrolledFids()\n");
  fpDameonImpl* d = facade("jintArray nativeGetEnrolledFids(JNIEnv *, jobject)");
  if (d == nullptr) return nullptr;
  int32_t fids[kFidRoom] = {};
  int32_t count = 0;
  // A failed query or a count outside 1..kFidRoom returns null; otherwise exactly count ids are
  // copied, so a count of 3 yields a three-element array.
  if (d->get_enrolled_fids(fids, kFidRoom, &count) != 0 || count < 1 || count > kFidRoom) return nullptr;
  jintArray array = env->NewIntArray(count);
  if (array == nullptr) return nullptr;
  // The int32_t buffer is reinterpreted as jint, which JNI defines as a 32-bit signed integer.
  env->SetIntArrayRegion(array, 0, count, reinterpret_cast<const jint*>(fids));
  return array;
}

jint nativeServiceControl(JNIEnv*, jobject, jint id, jint value) {
  FP_LOGD("FingerprintDaemonNative nativeServiceControl(ipara1=%d, ipara2=%d)\n", id, value);
  fpDameonImpl* d = facade("jint nativeServiceControl(JNIEnv *, jobject, jint, jint)");
  return d != nullptr ? d->service_control(id, value) : FP_HAL_UNAVAILABLE;
}

// The JNI record names its texts without const.
#define NATIVE(name, signature, fn) \
  { const_cast<char*>(name), const_cast<char*>(signature), reinterpret_cast<void*>(fn) }

// The signatures must match the Java declarations; nativeInit takes the daemon object that notify
// is later called on.
const JNINativeMethod kMethods[] = {
    NATIVE("nativeAuthenticate", "(JI)I", nativeAuthenticate),
    NATIVE("nativeStopAuthentication", "()I", nativeStopAuthentication),
    NATIVE("nativeEnroll", "([BII)I", nativeEnroll),
    NATIVE("nativeSetActiveGroup", "(I[B)I", nativeSetActiveGroup),
    NATIVE("nativePreEnroll", "()J", nativePreEnroll),
    NATIVE("nativePostEnroll", "()I", nativePostEnroll),
    NATIVE("nativeStopEnrollment", "()I", nativeStopEnrollment),
    NATIVE("nativeRemove", "(II)I", nativeRemove),
    NATIVE("nativeGetAuthenticatorId", "()J", nativeGetAuthenticatorId),
    NATIVE("nativeOpenHal", "()I", nativeOpenHal),
    NATIVE("nativeCloseHal", "()I", nativeCloseHal),
    NATIVE("nativeInit", "(Lcom/fp/FingerprintDaemon/FingerprintDaemonNative;)V", nativeInit),
    NATIVE("nativeGetEnrolledFids", "()[I", nativeGetEnrolledFids),
    NATIVE("nativeServiceControl", "(II)I", nativeServiceControl),
};

}  // namespace

extern "C" {

// Runs on the facade's thread, with that thread's JNIEnv in env_ptr. Each message becomes
// notify(type, a, b, c): errors and acquired codes fill a; enrollment fills fid, gid and
// remaining; removal and authentication fill fid and gid. Unused arguments stay 0, and unknown
// types are dropped.
void hal_notify_callback(const fingerprint_msg_t* msg, void* env_ptr) {
  auto* env = static_cast<JNIEnv*>(env_ptr);
  if (msg == nullptr || env == nullptr) {
    FP_LOGE("FingerprintDaemonNative %s invalid para", "void hal_notify_callback(const fingerprint_msg_t *, void *)");
    return;
  }
  jint a = 0;
  jint b = 0;
  jint c = 0;
  switch (msg->type) {
    case FINGERPRINT_ERROR:
      a = msg->data.error;
      break;
    case FINGERPRINT_ACQUIRED:
      a = msg->data.acquired;
      break;
    case FINGERPRINT_TEMPLATE_ENROLLING:
      a = static_cast<jint>(msg->data.enroll.finger.fid);
      b = static_cast<jint>(msg->data.enroll.finger.gid);
      c = static_cast<jint>(msg->data.enroll.remaining);
      break;
    case FINGERPRINT_TEMPLATE_REMOVED:
      a = static_cast<jint>(msg->data.removed.finger.fid);
      b = static_cast<jint>(msg->data.removed.finger.gid);
      break;
    case FINGERPRINT_AUTHENTICATED:
      a = static_cast<jint>(msg->data.authenticated.finger.fid);
      b = static_cast<jint>(msg->data.authenticated.finger.gid);
      break;
    default:
      FP_LOGE("FingerprintDaemonNative fingerprint: invalid msg: %d", msg->type);
      return;
  }
  // A local reference keeps the object alive for the call, so the lock is
  // not held while Java runs (Java may call nativeInit from notify).
  jobject object = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_object_mu);
    if (g_object != nullptr) object = env->NewLocalRef(g_object);
  }
  // Without a registered object or a notify method, the message is dropped.
  if (object == nullptr || g_notify == nullptr) {
    FP_LOGE("FingerprintDaemonNative %s invalid para", "void hal_notify_callback(const fingerprint_msg_t *, void *)");
    return;
  }
  FP_LOGD("FingerprintDaemonNative msg in jni layer[type:%d,arg1:%d,arg2:%d,arg3:%d]", msg->type, a, b, c);
  env->CallVoidMethod(object, g_notify, static_cast<jint>(msg->type), a, b, c);
  // An exception of the Java side must not stay pending on our thread.
  if (env->ExceptionCheck()) {
    FP_LOGE("FingerprintDaemonNative notify threw");
    env->ExceptionClear();
  }
  // The local reference is deleted here because a native thread that stays attached does not free
  // local references on return.
  env->DeleteLocalRef(object);
}

int register_android_server_fingerprint_FingerprintService(JNIEnv* env) {
  // FindClass returns a local reference; a global one is kept in g_class, and the local one is
  // deleted before returning.
  jclass cls = env->FindClass(kClassName);
  if (cls == nullptr) return FP_HAL_FAILED;
  g_class = static_cast<jclass>(env->NewGlobalRef(cls));
  // notify is looked up before registration, and a missing method fails the registration as a
  // whole.
  g_notify = env->GetMethodID(cls, "notify", "(IIII)V");
  int rc = g_notify != nullptr ? fp::JniUtil::registerMethods(env, kClassName, kMethods,
                                                              sizeof kMethods / sizeof kMethods[0])
                               : FP_HAL_FAILED;
  if (rc == 0) FP_LOGD("FingerprintDaemonNative FingerprintDaemonNative JNI ready.\n");
  env->DeleteLocalRef(cls);
  return rc;
}

JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void*) {
  // gvm is stored before anything can fail, for the facades nativeInit creates.
  gvm = vm;
  FP_LOGD("FingerprintDaemonNative JNI_OnLoad invoked");
  JNIEnv* env = nullptr;
  // A VM without JNI 1.4 fails the load.
  if (vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion) != JNI_OK) {
    FP_LOGE("FingerprintDaemonNative GetEnv failed");
    return JNI_ERR;
  }
  thread_task_set_jvm_ops(&kJvmOps);
  if (register_android_server_fingerprint_FingerprintService(env) != 0) {
    FP_LOGE("FingerprintDaemonNative FingerprintDaemonNative registerMethods failed\n");
    return JNI_ERR;
  }
  // The returned version tells the VM which JNI version the library needs.
  return kJniVersion;
}

JNIEXPORT void JNI_OnUnload(JavaVM*, void*) { FP_LOGD("FingerprintDaemonNative JNI_OnUnload invoked"); }

int deregister_service(JNIEnv* env) {
  // Drops the global references, then removes and deletes the facade; afterwards the natives
  // report the HAL as closed until nativeInit runs again.
  if (g_class != nullptr) env->DeleteGlobalRef(g_class);
  g_class = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_object_mu);
    if (g_object != nullptr) env->DeleteGlobalRef(g_object);
    g_object = nullptr;
  }
  delete daemon_jni_instance.exchange(nullptr);
  return 0;
}

// Returns the address of the registration function, so that function is referenced from this
// exported symbol.
void* dummy_for_link(void) { return reinterpret_cast<void*>(register_android_server_fingerprint_FingerprintService); }

}  // extern "C"
