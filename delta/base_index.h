// The chunk index of the kept base, saved beside it, so that an upgrade
// need not read and hash the whole base before it knows what to fetch.
// The index names the very file it describes (device, inode, size and
// modification time): a base that was replaced or written to since is
// chunked afresh instead. Whatever it says, the assembled package is still
// checked whole against the sha256 its version document promises.
#pragma once

#include "format/chunk_index.h"

#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>

// Saves the index of the base of package_path, just kept: `known` when the
// package was assembled by it (every chunk of it checked), else the base
// chunked here with the default sizes; go_on is asked between chunks and
// stops the chunking when it answers false. A base that is a copy of the
// package has the package named too. The old base's index goes first in
// any case; the new one is written to the disk with its name.
// False when no index was saved, also when the base's name holds another
// file than the package's.
bool keep_base_index(const char *package_path, const chunk_index *known,
                     const std::function<bool()> &go_on);

// The saved index of the base open as `base` (its fstat), when it is the
// updater's own regular file and names that very base; nothing otherwise.
std::optional<chunk_index> kept_base_index(const char *package_path, const struct stat &base);

// The same for the index an earlier updater saved beside package_path, in
// the working directory, of the base open as `base`.
std::optional<chunk_index> old_base_index(const char *package_path, const struct stat &base);

// Whether the updater's own saved index names the base open as `base` (its
// fstat): the proof that this base is the file the updater kept.
bool base_index_names(const char *package_path, const struct stat &base);

// Saves `index` as the index of the base open as `base` (its fstat), which
// it must describe: a base moved here with the index it was judged by.
// False when none was saved.
bool save_base_index(const char *package_path, const struct stat &base, const chunk_index &index);

// Whether the updater's own index at index_path names the base open as
// `base` (its fstat).
bool saved_index_names(const char *index_path, const struct stat &base);

// When the base open as `base` (its fstat) is a copy of the package
// installed with it, and its saved index names that package: the
// package's device, inode, size and modification time, into *package.
bool copied_package_of(const char *package_path, const struct stat &base, struct stat *package);

// Removes the saved index of the base of package_path: it led to a package
// that failed its check.
void forget_base_index(const char *package_path);
