// Start-up: the command line and where the updater's files are.
#pragma once

#include "common/upgrade_globals.h"

// Fills paths from the executable's directory, and release_key_path beside
// config.ini. A config or install script path that would not fit whole is
// left empty, so that it is not found; the icon path is cut. Returns 0, or
// -1 when paths is null or the executable's path is unknown or longer than
// 1023 bytes.
int get_cmd_config_path(cmd_config_paths *paths);

// Reads the command line: the version document URL into version_json_url,
// the "gui" word into flag_start_alone and a first argument "--check" (the
// URL then follows it) into check_only, a first argument "--rollback" (only
// "gui" may follow it) into rollback_only. Returns 0; 1 after printing the
// usage (first argument "--help" or "-h") or "upgrade VERSION" ("--version")
// on standard output, when the program should end with status 0; or -1
// after one line on standard output when the URL is missing, is another
// option ("--chek"), is longer than 255 bytes or does not begin with
// http:// or https:// (letters in any case). Only the first argument is
// looked at for an option.
int parse_command_line(int argc, char **argv);

// True for "upgrade --check URL": one check, without a window.
extern bool check_only;

// True for "upgrade --rollback [gui]": back to the kept previous
// installation, without a window or a document.
extern bool rollback_only;
