// Unguessable numbers for the relay: stored-message names (whose retrieval
// URL is the name plus the recipient), push ids, boundaries, nonces and the
// codes an SMS recipient types to view a message.  Every value is drawn from
// the operating system's cryptographic random source, so knowing one value
// tells nothing of the next.
#pragma once

#include <cstdint>

// 32 random bits.
uint32_t NextRandom();
// A random number from 0 to 9999, every value equally likely.
uint32_t NextAccessCode();
