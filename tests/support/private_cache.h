// The user's cache directory, made private to one test program: the
// updaters it runs keep their bases there, never in the tester's own cache.
#pragma once

#include <filesystem>

// Points XDG_CACHE_HOME at a fresh directory for the rest of the program's
// run and removes it, with everything in it, when it goes.
class PrivateCache {
public:
    PrivateCache();
    ~PrivateCache();
    PrivateCache(const PrivateCache &) = delete;
    PrivateCache &operator=(const PrivateCache &) = delete;

private:
    std::filesystem::path path_;
};

// Where the updater keeps the base of the installation at inst: in cache
// ($XDG_CACHE_HOME when empty), upgrade/ and its last component, "-" and
// the first 16 hex digits of the SHA-256 of its resolved path.
std::filesystem::path base_folder_of(const std::filesystem::path &inst, const std::filesystem::path &cache = {});
