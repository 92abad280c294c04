// The sample install script as the tests of its cut-offs run it: in a
// session of its own, through stand-ins for the programs it changes the
// disk with, which can kill it (with every program it waits for) before or
// after any one of its steps, or make one fail.
#pragma once

#include "installation_tree.h"
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The script, and the name of the package at 2.0.1 it installs.
extern const std::string kScript;
extern const std::string kPackage;

// Which release an installation is exactly, config.ini and the absence of
// anything left over included.
enum class Release { old, neu, neither };
void PrintTo(Release r, std::ostream *os);

// An installation at 1.0.0 (afresh for each run), the package in the
// working directory, and the stand-ins.
class CutOff : public testing::Test {
protected:
    ScopedTempDir temp{"cut off install"};
    const std::filesystem::path downloads = temp / "downloads";
    const std::filesystem::path stand_ins = temp / "stand-ins";
    const std::filesystem::path counter = temp / "calls";
    std::filesystem::path install;
    Tree old_tree, new_tree;  // the installation at 1.0.0, and with 2.0.1 in
    Tree kept_new, kept_old;  // what is kept with 2.0.1 in, and once rolled back
    int layouts = 0;

    void SetUp() override;

    // A fresh installation at 1.0.0 in a new directory; the last one goes.
    void fresh();

    std::vector<std::string> install_args() const { return {kPackage, install.string()}; }
    std::vector<std::string> recover_args() const { return {"--recover", install.string()}; }
    std::vector<std::string> rollback_args() const { return {"--rollback", install.string()}; }

    // The script on args in a session of its own, so that a cut ends all
    // of it (the programs it waits for too) and nothing of the test; with
    // the stand-ins first in the search path when `counted`, env added.
    std::unique_ptr<Child> start(const std::vector<std::string> &args, bool counted,
                                 std::vector<std::string> env = {});

    // Runs the script through the stand-ins, cut at step `at` (0: never),
    // "before" or "after" it (`when`), and failing step `fail` (0: none);
    // its exit status, -9 when cut.
    std::optional<int> run_cut(const std::vector<std::string> &args, int at, const std::string &when,
                               int fail = 0);

    // How many steps the last counted run took, and each step's program
    // and last argument.
    int calls() const;
    std::vector<std::string> steps() const;

    // The number of the first step after step `after` that ran `program`
    // on a path ending in /name; 0 when there is none.
    int step_of(const std::string &program, const std::string &name, int after = 0) const;

    // The script's recovery alone, with the real programs.
    RunResult recover();

    // What a cut may leave: each top-level name holds a whole old or a
    // whole new entry, a name the old release has is never empty, whatever
    // is left over is told of by the journal, or config.ini still names the
    // version the run started from (1.0.0, or 2.0.1 when `rolling_back`),
    // and a kept installation with a version is a whole one.
    void expect_sound_cut(const std::string &when, bool rolling_back = false);

    Release release() const;
    // Exactly one release, and the kept installation that goes with it.
    void expect_one_release(const std::string &when);
};
