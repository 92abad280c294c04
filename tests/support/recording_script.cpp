/*
 * Writes a shell script into a test's directory and reads back the files it leaves there. The
 * script creates args first and done last, so script_ran can hold while the script still runs; the
 * other records are complete once script_done holds.
 */
#include "recording_script.h"

#include "temp_dir.h"

const char kRecordingScript[] = R"(#!/bin/sh
here=$(dirname "$0")
printf '%s\0' "$#" "$0" "$1" "$2" > "$here/args"
pwd > "$here/cwd"
# Appears whole: a test may be watching for it.
cat "$1" > "$here/received.part" && mv "$here/received.part" "$here/received"
: > "$here/done"
)";

void install_recording_script(const std::filesystem::path &dir)
{
    write_file(dir / "upgrade_install.sh", kRecordingScript);
}

bool script_ran(const std::filesystem::path &dir) { return std::filesystem::exists(dir / "args"); }

bool script_done(const std::filesystem::path &dir) { return std::filesystem::exists(dir / "done"); }

std::vector<std::string> script_args(const std::filesystem::path &dir)
{
    const std::string raw = read_file(dir / "args");
    std::vector<std::string> args;
    // Cuts at each NUL, so an empty argument keeps its place: "2\0s\0p\0\0" gives "2", "s", "p"
    // and "".
    for (size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1)
        args.push_back(raw.substr(start, end - start));
    return args;
}

std::string script_cwd(const std::filesystem::path &dir) { return read_file(dir / "cwd"); }

std::string script_received(const std::filesystem::path &dir) { return read_file(dir / "received"); }
