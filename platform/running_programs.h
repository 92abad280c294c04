// The user's processes that run a program from the installation directory:
// a host tool that started the updater detached (or that another of its
// processes started) is not the updater's parent, and still holds the
// files that the install script is about to replace.
#pragma once

// Asks each process of the effective user's, every one of its user ids
// that user, whose program (/proc/PID/exe) lies inside dir, the updater
// itself aside, to end (SIGTERM, one line each), and waits up to
// host_end_wait_ms for them to go, calling while_waiting (when given)
// every few tens of milliseconds. A process is signalled only through a
// pidfd opened before it was judged, so a reused process id never stands
// for it. True when none of them runs any more; false, with one line for
// each that stays (or cannot be signalled), otherwise.
bool end_programs_from(const char *dir, void (*while_waiting)() = nullptr);
