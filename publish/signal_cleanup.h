// What the tool has made for itself goes when SIGINT, SIGTERM or SIGHUP
// ends it: the handler removes it, then lets the signal end the process as
// it would have.
#pragma once

// Installs the handler (once) and has it remove `path`, a file, should a
// signal come. Returns a slot for forget_on_signal, or -1 when all are
// taken or the path is too long (the file is then only removed in the
// ordinary way).
int remove_file_on_signal(const char *path);

// As remove_file_on_signal for a directory of the tool's own: every entry
// in it (none of them a directory) and then the directory go.
int remove_directory_on_signal(const char *path);

// The slot's path is removed in the ordinary way, or has taken its place:
// a signal leaves it alone from now on.
void forget_on_signal(int slot);
