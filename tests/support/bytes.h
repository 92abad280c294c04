// Package bytes for tests, and their digest.
#pragma once

#include <cstdint>
#include <string>

// Bytes that never repeat with a short period, so a lost, doubled or
// shifted chunk shows; the same seed gives the same bytes.
std::string make_package(size_t size, uint32_t seed = 2463534242u);

// SHA-256 in lower-case hex, as version documents carry it.
std::string sha256_hex(const std::string &bytes);
