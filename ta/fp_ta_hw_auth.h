// Hardware authentication tokens: enrolment challenges, checks of incoming
// tokens and signing of outgoing ones.
#pragma once

#include <cstdint>

// The operation id of the current authentication (BEGIN_AUTHENTICATE).
uint64_t get_auth_challenge(void);
