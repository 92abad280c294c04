// A host tool's installation of the built updater, for tests that run the
// real program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

// Installs the updater into dir with `cmake --install` (the program, its
// icon), then config.ini at version 1.0 and the recording install script.
testing::AssertionResult install_host_tool(const std::filesystem::path &dir);

// Moves the updater and its window's module from dir into apart and leaves
// a link to it in dir, as a host tool links to a packaged updater: for the
// tests of a directory others may change, where a module of its own would
// be refused before anything else is judged.
void keep_program_apart(const std::filesystem::path &dir, const std::filesystem::path &apart);
