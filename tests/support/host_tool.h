// A host tool's installation of the built updater, for tests that run the
// real program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

// Installs the updater into dir with `cmake --install` (the program, its
// icon), then config.ini at version 1.0 and the recording install script.
testing::AssertionResult install_host_tool(const std::filesystem::path &dir);
