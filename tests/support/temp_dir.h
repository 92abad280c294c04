// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <set>
#include <string>

class ScopedTempDir {
public:
    // prefix becomes part of the directory's name; it may hold spaces.
    explicit ScopedTempDir(const std::string &prefix = "upgrade-test");
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir &) = delete;
    ScopedTempDir &operator=(const ScopedTempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes text to path, replacing what was there.
void write_file(const std::filesystem::path &path, const std::string &text);

// The whole file, or "" when it cannot be read.
std::string read_file(const std::filesystem::path &path);

// The names of everything directly in dir, hidden ones (such as the
// updater's ".upgrade-*" files) included.
using Names = std::set<std::string>;
Names files_in(const std::filesystem::path &dir);

// Runs work with the process's working directory set to dir.
class ScopedChdir {
public:
    explicit ScopedChdir(const std::filesystem::path &dir);
    ~ScopedChdir();

private:
    std::filesystem::path old_;
};
