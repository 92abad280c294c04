/*
 * Gives a test program its own cache directory through XDG_CACHE_HOME, and computes the folder in
 * it where an installation's base belongs.
 */
#include "private_cache.h"

#include <openssl/sha.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fs = std::filesystem;

PrivateCache::PrivateCache()
{
    std::string dir = (fs::temp_directory_path() / "upgrade-test-cache-XXXXXX").string();
    if (!mkdtemp(dir.data())) {
        perror("mkdtemp");
        abort();
    }
    path_ = dir;
    setenv("XDG_CACHE_HOME", dir.c_str(), 1);
}

PrivateCache::~PrivateCache()
{
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

fs::path base_folder_of(const fs::path &inst, const fs::path &cache)
{
    // Links are resolved first, so different paths to one directory give one folder; a missing
    // directory throws.
    const std::string resolved = fs::canonical(inst).string();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(resolved.data()), resolved.size(), digest);
    char hex[17];
    // Each call writes two digits and a terminator that the next one overwrites: 8 bytes fill 16
    // characters plus the last terminator.
    for (int i = 0; i < 8; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    std::string name = fs::path(resolved).filename().string();
    for (char &c : name) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            c = '_';
    }
    const char *xdg = getenv("XDG_CACHE_HOME");
    return (cache.empty() ? fs::path(xdg ? xdg : "") : cache) / "upgrade" / (name + "-" + hex);
}
