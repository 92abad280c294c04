// Making what the updater wrote survive a power cut: a file's bytes before
// it takes its name, the name itself after.
#pragma once

#include <cstdint>

// Writes the bytes of the file open as fd to the disk. False when the
// system reports that they may not have reached it; a file system that
// cannot sync at all counts as done.
bool sync_file(int fd);

// Starts writing the bytes of the file open as fd to the disk (those from
// offset on, `length` of them, or all of them when length is 0) and returns
// at once, so that a sync_file later has less left to wait for.
void start_writing_out(int fd, uint64_t offset = 0, uint64_t length = 0);

// Writes path's directory (its entries: a rename or link just made in it)
// to the disk; path's directory is the working directory when path has no
// '/'. False when it cannot be opened or the system reports a failure.
bool sync_directory_of(const char *path);
