// A host tool's installation as the install script tests lay it out, the
// release they install into it, and the whole tree compared at once.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// The host tool's own settings around the updater's block. Inline, so that
// the tables of a test program may use them while they are set up.
inline const std::string kConfig =
    "[host]\nname = demo tool\nqmx_version\n1.0.0\nqmx_version_end\nlang = en\n";
inline const std::string kConfigAt201 =
    "[host]\nname = demo tool\nqmx_version\n2.0.1\nqmx_version_end\nlang = en\n";

// A file of a package: its path in the archive, content and mode.
struct File {
    std::string path;
    std::string content;
    unsigned mode = 0644;
};

// The release at 2.0.1: a launcher, bin/ and a new lib/, and VERSION.
inline const std::vector<File> kRelease = {
    {"tool.sh", "new launcher\n", 0755},
    {"bin/tool", "new tool\n", 0755},
    {"bin/helper", "new helper\n", 0755},
    {"lib/libtool.so", "new library\n"},
    {"VERSION", "2.0.1\n"},
};

// Makes dir and its parents, mode 0755.
void make_dirs(const std::filesystem::path &dir);

// A gzip-compressed package made by the real tar from files, as a release
// would be packed.
void tar_package(const std::filesystem::path &package, const std::vector<File> &files);

// Lays out the installation at 1.0.0 in dir: bin/tool, tool.sh,
// share/notes.txt, upgrade.log and config.ini (kConfig, mode 0600).
void lay_out_installation(const std::filesystem::path &dir);

// Every entry under a directory by relative path: its kind, mode and
// content. The previous installation that the script keeps in it
// (.upgrade-previous) is left out: kept() shows that.
using Tree = std::map<std::string, std::string>;
Tree snapshot(const std::filesystem::path &dir);

// The previous installation kept in the installation dir, "." for the
// directory itself; empty when none is kept.
Tree kept(const std::filesystem::path &dir);

// The installation as before, with kRelease's entries in at 2.0.1.
Tree with_release_201(Tree tree);

// What installing kRelease into the installation `before` (at 1.0.0)
// keeps: its bin and tool.sh, and the mark that lib is new.
Tree kept_after_201(const Tree &before);

// What rolling the installation `after` (at 2.0.1, with kRelease's entries)
// back keeps: kRelease's entries at 2.0.1.
Tree kept_after_rollback(const Tree &after);

// Whether each top-level name of the installation `now` holds a whole
// entry of `before` or a whole entry of `after`, and every name `before`
// has holds one at all. The installer's own ".upgrade-*" names are left
// out.
testing::AssertionResult names_whole(const Tree &now, const Tree &before, const Tree &after);

// Where two installations differ and how, without the files' contents:
// for messages about trees too large to print whole.
std::string tree_difference(const Tree &want, const Tree &got);
