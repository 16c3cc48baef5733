// Instrumentation hooks: callbacks that profilers register and that every
// proxy, stub and passthrough wrapper calls on entry to and exit from each
// method, with pointers to the arguments or results.
//
// On a phone the callbacks come from profiling libraries that are loaded when
// the instrumentation property is set. Here the property and the callbacks
// are set by the process (tests) through setInstrumentationProperty and
// setInstrumentationCallbacks; an object takes them over when it is built or
// when it is told to (re)configure its instrumentation.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace android::hardware::details {

enum InstrumentationEvent {
  SERVER_API_ENTRY = 0,
  SERVER_API_EXIT = 1,
  CLIENT_API_ENTRY = 2,
  CLIENT_API_EXIT = 3,
  SYNC_CALLBACK_ENTRY = 4,
  SYNC_CALLBACK_EXIT = 5,
  ASYNC_CALLBACK_ENTRY = 6,
  ASYNC_CALLBACK_EXIT = 7,
  PASSTHROUGH_ENTRY = 8,
  PASSTHROUGH_EXIT = 9,
};

using InstrumentationCallback =
    std::function<void(const InstrumentationEvent event, const char* package, const char* version,
                       const char* interface, const char* method, std::vector<void*>* args)>;

// The instrumentation property ("hal.instrumentation.enable").
void setInstrumentationProperty(bool enabled);
// The callbacks that configured objects register (the profilers' stand-in).
void setInstrumentationCallbacks(std::vector<InstrumentationCallback> callbacks);

class HidlInstrumentor {
 public:
  HidlInstrumentor(const std::string& package, const std::string& interface);
  virtual ~HidlInstrumentor();

  // Reads the property again: with it set the object takes the current
  // callbacks and reports events, without it reports none.
  void configureInstrumentation(bool log = true);

  bool instrumentationEnabled() const { return mEnableInstrumentation.load(std::memory_order_acquire); }
  std::vector<InstrumentationCallback> instrumentationCallbacks() const;
  // Calls every registered callback when instrumentation is enabled.
  void report(InstrumentationEvent event, const char* package, const char* version, const char* interface,
              const char* method, std::vector<void*>* args) const;

  const std::string& instrumentationPackage() const { return mInstrumentationLibPackage; }
  const std::string& instrumentationInterface() const { return mInterfaceName; }

 private:
  std::atomic<bool> mEnableInstrumentation{false};
  mutable std::mutex mLock;
  std::vector<InstrumentationCallback> mInstrumentationCallbacks;
  const std::string mInstrumentationLibPackage;
  const std::string mInterfaceName;
};

}  // namespace android::hardware::details
