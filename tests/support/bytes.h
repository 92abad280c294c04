// Package bytes for tests, their digest, and comparing them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// Bytes that never repeat with a short period, so a lost, doubled or
// shifted chunk shows; the same seed gives the same bytes.
std::string make_package(size_t size, uint32_t seed = 2463534242u);

// The same bytes with one bit changed in the middle.
std::string with_flipped_byte(std::string bytes);

// SHA-256 in lower-case hex, as version documents carry it.
std::string sha256_hex(const std::string &bytes);

// Whether got is exactly want; on failure says the sizes and the first
// differing byte instead of printing megabytes.
testing::AssertionResult same_bytes(const std::string &got, const std::string &want);
