// The release sub-command: its options, the checks against the document it
// replaces, and its output written all or nothing.
#pragma once

#include <ctime>
#include <string>

// What the usage shows after "release", and what --help adds.
extern const char release_arguments[];
extern const char release_help[];

// "30d", "12h" or a UTC time, as the document's "expires" text; "" when the
// text is none of these.
std::string expiry_from_option(const std::string &text, time_t now);

// What a release finds at its document's name.
enum class previous_document { none, found, unusable };

// The version ("lastest-version") of the version document at path, in
// *version, and its package's "sha256" ("" when it names none) in
// *package_sha256 when asked; none when nothing is there, unusable (with
// the reason in *why) when it cannot be read or is not a version document.
// A link or a FIFO at path is neither followed nor waited on.
previous_document version_of_document(const std::string &path, std::string *version, std::string *why,
                                      std::string *package_sha256 = nullptr);

// Reads a small file of the publisher's (a key, a document) whole, refusing
// links to nothing, FIFOs and directories. False with the system's reason
// in *why.
bool read_small_file(const std::string &path, std::string *text, std::string *why, int open_flags = 0);

// Runs "release" (argv[0] is "release"); returns the exit status.
int release_command(int argc, char **argv);
