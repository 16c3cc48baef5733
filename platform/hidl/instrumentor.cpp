/*
 * Keeps one process-wide instrumentation switch and callback list, and lets each HidlInstrumentor
 * take its own snapshot of them. The two setters change the shared Config under its mutex.
 * configureInstrumentation copies the list into the instance and then publishes the switch, and
 * report runs the copied callbacks while the switch is on. An instance sees later changes to the
 * shared Config only when configureInstrumentation runs again, at construction or on request.
 */
#include "hidl/instrumentor.h"

#include "android/log.h"

namespace android::hardware::details {

namespace {

struct Config {
  std::mutex mu;
  bool enabled = false;
  std::vector<InstrumentationCallback> callbacks;
};

Config& config() {
  // Allocated once and never deleted, so the Config stays usable while other static objects are
  // being destroyed.
  static Config* c = new Config;
  return *c;
}

}  // namespace

void setInstrumentationProperty(bool enabled) {
  Config& c = config();
  std::lock_guard<std::mutex> lock(c.mu);
  c.enabled = enabled;
}

void setInstrumentationCallbacks(std::vector<InstrumentationCallback> callbacks) {
  Config& c = config();
  std::lock_guard<std::mutex> lock(c.mu);
  c.callbacks = std::move(callbacks);
}

HidlInstrumentor::HidlInstrumentor(const std::string& package, const std::string& interface)
    : mInstrumentationLibPackage(package), mInterfaceName(interface) {
  configureInstrumentation(false);
}

HidlInstrumentor::~HidlInstrumentor() = default;

void HidlInstrumentor::configureInstrumentation(bool log) {
  bool enabled = false;
  std::vector<InstrumentationCallback> callbacks;
  {
    Config& c = config();
    std::lock_guard<std::mutex> lock(c.mu);
    enabled = c.enabled;
    // The list is copied only when enabled, so a disabled instance holds an empty list.
    if (enabled) callbacks = c.callbacks;
  }
  {
    std::lock_guard<std::mutex> lock(mLock);
    mInstrumentationCallbacks = std::move(callbacks);
  }
  // The switch is stored only after the list has been replaced under mLock.
  mEnableInstrumentation.store(enabled, std::memory_order_release);
  if (log) {
    __android_log_print(ANDROID_LOG_INFO, "HidlInstrumentor", "instrumentation %s for %s::%s",
                        enabled ? "enabled" : "disabled", mInstrumentationLibPackage.c_str(), mInterfaceName.c_str());
  }
}

std::vector<InstrumentationCallback> HidlInstrumentor::instrumentationCallbacks() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mInstrumentationCallbacks;
}

void HidlInstrumentor::report(InstrumentationEvent event, const char* package, const char* version,
                              const char* interface, const char* method, std::vector<void*>* args) const {
  if (!instrumentationEnabled()) return;
  // Iterates the copy returned by instrumentationCallbacks, so mLock is not held while callbacks
  // run, and a concurrent reconfigure cannot change the list mid-loop.
  for (const InstrumentationCallback& cb : instrumentationCallbacks())
    cb(event, package, version, interface, method, args);
}

}  // namespace android::hardware::details
