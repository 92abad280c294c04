/*
 * Formats the expected console lines, each ending in a newline; fetch_error only puts a prefix
 * before the line perform_error builds, so the two cannot drift apart.
 */
#include "console_lines.h"

#include "bytes.h"

std::string perform_error(CURLcode code)
{
    return "perform error : " + std::to_string(code) + " " + curl_easy_strerror(code) + "\n";
}

std::string fetch_error(CURLcode code)
{
    return "get version json " + perform_error(code);
}

std::string size_mismatch(size_t promised, size_t got)
{
    return "package size mismatch: expected " + std::to_string(promised) + " bytes, got " +
           std::to_string(got) + ".\n";
}

std::string size_exceeded(size_t promised)
{
    return "package size mismatch: more than the " + std::to_string(promised) + " bytes promised.\n";
}

std::string sha256_mismatch(const std::string &promised, const std::string &got)
{
    // Both arguments are package contents, not digests; they are hashed here.
    return "package sha256 mismatch: expected " + sha256_hex(promised) + ", got " + sha256_hex(got) + ".\n";
}
