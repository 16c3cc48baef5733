// Test seams of the host HIDL runtime: switches that drive the paths a test
// cannot reach by ordinary calls (a failed parcel write, a debuggable build,
// the instrumentation property, the HAL trace tag) and counters of the
// runtime's side effects.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace android::hardware::details {

// Makes the n-th parcel write from now on fail with NO_MEMORY (0 disarms).
// Every write operation of HwParcel and Status::writeToParcel counts once.
void failNthParcelWrite(uint64_t n);
// Parcel writes counted since the last failNthParcelWrite.
uint64_t parcelWritesSeen();

// The "ro.debuggable" property (false unless set).
bool debuggable();
void setDebuggable(bool on);

// Calls of report_sysprop_change() so far.
uint64_t syspropChangeReports();

// Calls of onRegistration so far, as "package::interface/name".
std::vector<std::string> registrationsReported();

}  // namespace android::hardware::details
