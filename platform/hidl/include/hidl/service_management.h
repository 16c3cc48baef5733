// The hardware service manager (android.hidl.manager@1.0): services
// register under an instance name, clients look them up, ask how an
// interface is reached (its transport) and ask to be told of registrations.
//
// The binderized manager is the hub (handle 0); it reads the transports from
// a manifest below the device root. The passthrough manager loads an
// implementation library into the calling process.
#pragma once

#include <string>
#include <vector>

#include "hidl/base.h"

namespace android::hidl::manager::V1_0 {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;

struct IServiceNotification : public IBase {
  // Oneway: a service was registered (or, on registration of the
  // notification, already was: preexisting).
  virtual Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name, bool preexisting) = 0;
  static const char* descriptor;
};

struct IServiceManager : public IBase {
  enum class Transport : uint8_t { EMPTY = 0, HWBINDER = 1, PASSTHROUGH = 2 };

  virtual Return<sp<IBase>> get(const hidl_string& fqName, const hidl_string& name) = 0;
  // Registers the service under every descriptor of its interface chain.
  virtual Return<bool> add(const hidl_string& name, const sp<IBase>& service) = 0;
  virtual Return<Transport> getTransport(const hidl_string& fqName, const hidl_string& name) = 0;
  virtual Return<bool> registerForNotifications(const hidl_string& fqName, const hidl_string& name,
                                                const sp<IServiceNotification>& callback) = 0;
  static const char* descriptor;
};

}  // namespace android::hidl::manager::V1_0

namespace android::hardware {

using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;

// The hub's service manager, or null when no hub answers.
sp<IServiceManager> defaultServiceManager();
// The manager of in-process implementations: get() loads
// "<package>@<version>-impl.so" from /vendor/lib64/hw or /system/lib64/hw
// below the device root and calls its HIDL_FETCH_<interface>(name), which
// returns a new base-interface object or null.
sp<IServiceManager> getPassthroughServiceManager();

namespace details {

// Waits until a service `interface`/`instanceName` is registered (returns at
// once without a hub).
void waitForHwService(const std::string& interface, const std::string& instanceName);

// A service of `packageName`::`interfaceName` is about to be registered as
// `instanceName`.
void onRegistration(const std::string& packageName, const std::string& interfaceName, const std::string& instanceName);

// Transaction codes of the hub's service manager (handle 0).
enum ManagerCode : uint32_t {
  kManagerGet = 1,
  kManagerAdd = 2,
  kManagerGetTransport = 3,
  kManagerRegisterForNotifications = 4,
  kManagerWaitForService = 5,
  // Test seam: counts of the hub's records about one process.
  kManagerHubStats = 0x100,
};
constexpr uint32_t kNotificationOnRegistration = 1;

struct HubStats {
  int32_t nodes = 0;          // objects of the process that other processes (or the hub) hold
  int32_t handles = 0;        // handles the process holds
  int32_t registrations = 0;  // service registrations of its objects
};
// Asks the hub about process `pid`; false without a hub.
bool hubStats(int32_t pid, HubStats* stats);

}  // namespace details
}  // namespace android::hardware
