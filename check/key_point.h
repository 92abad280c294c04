// Which Ed25519 public keys stand for one secret each. Verification takes
// any point of the curve as a key, but a point of small order (the
// identity among them) verifies signatures nobody made, and a key with a
// small-order part added verifies signatures made with the key without it:
// one secret could then count as two keys.
#pragma once

#include <string_view>

// True when raw (32 bytes) is the canonical encoding of a point of the
// prime-order group other than the identity, as keygen's keys are; false
// for any other 32 bytes, or another length.
bool is_prime_order_key(std::string_view raw);
