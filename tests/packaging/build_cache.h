// What the build tree under test was configured with.
#pragma once

#include <string>

// The value of a CMake cache entry of this build tree (CMakeCache.txt in
// BUILD_DIR), or "" when it is not set.
std::string cache_value(const std::string &name);

// True when the build is one that gets shipped: Release or RelWithDebInfo,
// without the sanitizer or fuzzing instrumentation.
bool shipped_build();
