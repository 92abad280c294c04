// Signed releases: an Ed25519 signature over the version, the package's
// SHA-256 and its size, checked against a public key built into the program.
#pragma once

#include <string>
#include <string_view>

// The release key, base64 of the raw 32-byte Ed25519 public key; empty when
// the program was built without one (documents need no signature then).
extern std::string release_public_key;

// The signed message: binds the version text, hash and size together so that
// none of them can be taken from another release.
std::string release_message(const char *version, const char *sha256, long long size);

// True when signature_b64 is a valid signature of message under
// public_key_b64 (both base64, as in the version document).
bool verify_release_signature(const std::string &public_key_b64, const std::string &message,
                              const char *signature_b64);

// Strict base64 (RFC 4648, with padding) into out; false on any other text.
bool decode_base64(std::string_view text, std::string *out);
std::string encode_base64(std::string_view bytes);
