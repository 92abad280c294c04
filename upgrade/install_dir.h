// The installation directory as the install script will find it, judged
// before anything is downloaded or the host tool ended: whatever would make
// the script refuse it is told at once.
#pragma once

#include <optional>
#include <string>

// Why nothing can be installed into a directory: a console line (with its
// line feed) and the bar's few words, which always go together.
struct install_dir_refusal {
    std::string line;
    std::string bar;
};

// Why exe_dir cannot take an install: the user may not write it, or its
// journal is another user's or not a file. Nothing when it can.
std::optional<install_dir_refusal> refuse_install_dir(const char *exe_dir);
