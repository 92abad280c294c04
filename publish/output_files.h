// The tool's output files, written all or nothing: each goes first to a
// fresh temporary beside its target, and only once every one of them is
// written and synced do they take their names.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// One output file on its way: its temporary removed when it goes, unless
// it has taken its name.
class staged_file {
public:
    staged_file() = default;
    ~staged_file();
    staged_file(staged_file &&other) noexcept;
    staged_file &operator=(staged_file &&) = delete;
    staged_file(const staged_file &) = delete;

    std::string target;  // the name it is to take
    std::string temp;    // "" once it has taken it, or when nothing was made
};

// False after one line on standard error when something other than a
// regular file is at target: a link, a FIFO, a directory.
bool may_replace(const std::string &target);

// Writes text to a new temporary beside target (never through a link,
// owner-only while written), syncs it and gives it `mode`. Refuses a target
// that exists and is not a regular file. False after one line on standard
// error with the system's reason; nothing is left behind then.
bool stage_file(const std::string &target, const std::string &text, mode_t mode, staged_file *out);

// stage_file for output too large to hold: `write` fills the temporary
// open at the descriptor it is given, and answers nullptr, or why it could
// not.
bool stage_stream(const std::string &target, const std::function<const char *(int fd)> &write,
                  mode_t mode, staged_file *out);

// Gives each staged file its target's name, in order, then syncs their
// directories. False after one line on standard error; the temporaries
// not yet renamed are removed when the staged files go.
bool commit_files(std::vector<staged_file> &files);
