// The install script's run: why it may not start, and the run itself,
// started and then watched from the main loop so that the window keeps
// answering (and pulsing "uncompress install") while it installs.
#pragma once

#include "format/chunk_index.h"
#include "upgrade/script_status.h"

#include <string>

// Why test_path_access refused the install script at path, for the bar.
struct script_refusal {
    std::string reason;  // "have no find upgrade file." or "install script may not run: WHY"
    bool can_retry;      // whether pressing again, once fixed, can help
};
script_refusal install_script_refusal(const char *path);

// Starts `sh SCRIPT ./NAME EXE_DIR` on the package `name` in the working
// directory, with `version` in the script's UPGRADE_VERSION, and returns at
// once; SCRIPT is the install script's resolved path, the file judged. While it runs the bar pulses every
// 100 ms; when it ends, the main loop ends the pulse and shows the end:
// after status 0 a full bar reading "installed", the version config.ini now
// names in the label, and the package kept as the base of the next upgrade
// (with `assembled_by`, the index a differential download put it together
// by, or else chunked then; copied here); after a failure "install failed".
// A script that cannot be started ends at once as a failed one.
void start_install(const char *script, const char *name, const char *version,
                   const chunk_index *assembled_by);

// For an install run by other means (the privileged installer): marks it
// under way for the package `name` and starts the bar's pulse, as
// start_install does.
void begin_install(const char *name, const chunk_index *assembled_by);

// Ends the run begun: after a success as start_install's end does (the
// bar full, the label updated, the package kept as the next base); after a
// failure the bar says `words`.
void end_install(bool succeeded, const char *words);

// True from start_install until the script's end has been handled.
bool install_running();

// For a window closed while the script runs: runs the main context until
// the script has ended and its end has been handled, so that the base is
// still kept. Returns at once when no script runs.
void wait_for_install();


// The pulse timer's source id while the install script runs; 0 otherwise.
extern unsigned pulse_timer;
