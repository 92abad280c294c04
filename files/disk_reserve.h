// Keeps a download whose length nobody promised from filling the file
// system it is written to: it stops while a reserve is still free.
#pragma once

#include "common/settings.h"

#include <cstddef>

// The reserve a file system of `size` bytes keeps under `setting`: large
// enough that a full disk never starts with the updater, small enough that
// a small file system is still usable and a large one is not held to a
// share of terabytes. The install script reckons the same reserve under
// the default setting (disk_reserve_of) before it keeps the previous
// installation, whose files the measured free space already leaves out.
long long reserve_for(long long size, const disk_reserve_setting &setting);

// What one transfer knows of the room left on its file system.
struct space_watch {
    bool looked = false;
    long long room = 0;          // bytes that may still be written
    long long since_look = 0;    // bytes written since room was measured
    long long reserve = 0;       // of the last measurement, in bytes
};

// Whether `length` more bytes may go to the file open on fd without the
// free space dropping below the reserve. Measures the file system (fstatvfs)
// at the first call, when the estimate runs short and every few MiB, not on
// every chunk. A file system that cannot be measured is not held back.
bool room_for(int fd, size_t length, space_watch *watch);
