// For test programs declared POLKIT in tests/CMakeLists.txt, which CTest
// runs through tests/polkit/with_polkit.sh: as root, with this build
// installed into a root-owned prefix of their own and a private system bus
// whose polkitd answers org.upgrade.root-install for one regular account as
// the answer file says.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

// Why polkit cannot be used here, in one line (for GTEST_SKIP), or null
// when it can.
const char *polkit_skip_reason();

// The prefix this build was installed into (cmake --install --prefix):
// root's, not writable by group or others. Its policy is the one polkitd
// read, naming prefix/libexec/upgrade/upgrade-root-install.
std::filesystem::path polkit_test_prefix();
std::filesystem::path polkit_installer();  // that upgrade-root-install

// The regular account (private group) the rules answer for: upgrade-tester.
std::string polkit_user();

// argv run as that account, with its own environment (setpriv --reset-env)
// plus this test's ASAN_OPTIONS and UBSAN_OPTIONS.
std::vector<std::string> as_polkit_user(const std::vector<std::string> &argv);

// What the administrator answers from now on, when that account asks for
// org.upgrade.root-install: "yes", "no", "agent" (authentication is
// needed, and no agent runs: pkexec fails), or "held" (the check waits for
// release_polkit_answer, as a desktop's dialog waits for the user). Each run
// starts with "yes".
// The answer file is replaced whole, so a check never reads half of it.
testing::AssertionResult set_polkit_answer(const std::string &answer);

// After "held": waits until a check is waiting for the answer, then gives it
// ("yes" or "no").
testing::AssertionResult release_polkit_answer(const std::string &answer);
