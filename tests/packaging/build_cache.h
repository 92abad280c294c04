// What the build tree under test was configured with, and the Debian
// packages a test run makes from it.
#pragma once

#include <filesystem>
#include <map>
#include <string>

// The value of a CMake cache entry of this build tree (CMakeCache.txt in
// BUILD_DIR), or "" when it is not set.
std::string cache_value(const std::string &name);

// True when the build is one that gets shipped: Release or RelWithDebInfo,
// without the sanitizer or fuzzing instrumentation.
bool shipped_build();

// Where the package build of a test run (the DebianPackages test, which
// CTest runs before every test that needs the packages) puts them.
std::filesystem::path test_packages_dir();

// The .deb files in test_packages_dir(), by package name ("upgrade",
// "upgrade-publish"); empty when there are none.
std::map<std::string, std::filesystem::path> test_packages();
