// The two sides a program plays around the HAL on a phone of this host:
// the framework's, which receives the HAL's messages (the callback a program
// hands to set_notify and the queue it fills, one per process as there is
// one framework), and the user's, who puts a finger on the sensor of the
// virtual board.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "hardware/fingerprint.h"

// The callback for set_notify: queues a copy of every message.
void fp_phone_notify(const fingerprint_msg_t* msg);
// Takes every queued message, oldest first.
std::vector<fingerprint_msg_t> fp_phone_take_messages();
// Waits for a message that `match` accepts and takes it with every message
// queued before it (all of them appended to `seen` when given). False when
// none came within `timeout`.
bool fp_phone_wait_message(const std::function<bool(const fingerprint_msg_t&)>& match,
                           std::chrono::milliseconds timeout, std::vector<fingerprint_msg_t>* seen = nullptr);

// Waits until the sensor's finger detection is armed: false when it was not
// within `timeout`.
bool fp_phone_wait_armed(std::chrono::milliseconds timeout);
// Puts finger `seed` on the sensor at an offset (micrometres), as touch
// `touch` of it: 0, or the board's failure code.
int fp_phone_place(uint32_t seed, int32_t x_um, int32_t y_um, uint32_t touch);
