/*
 * Generates repeatable test bytes, alters one of them, and hashes or compares byte strings so that
 * a failing test can report a mismatch briefly.
 */
#include "bytes.h"

#include "common/hex.h"

#include <openssl/evp.h>

#include <algorithm>

std::string make_package(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    for (char &c : bytes) {
        // Each value depends on the one before, and its top eight bits become the byte. Zero is a
        // fixed point of these shifts, so a seed of 0 would fill the package with zero bytes.
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

std::string with_flipped_byte(std::string bytes)
{
    bytes[bytes.size() / 2] ^= 0x01;
    return bytes;
}

std::string sha256_hex(const std::string &bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return to_hex(digest, size);
}

testing::AssertionResult same_bytes(const std::string &got, const std::string &want)
{
    if (got == want)
        return testing::AssertionSuccess();
    // Passing both ends stops the scan at the shorter string: got "ab" against want "abc" reports
    // byte 2.
    auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    return testing::AssertionFailure() << got.size() << " bytes instead of " << want.size()
                                       << ", first difference at byte " << (diff.first - got.begin());
}
