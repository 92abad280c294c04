// Releases the publisher has called bad: the version document's
// "withdrawn" list, and the previous installation the install script keeps,
// which an installation at a withdrawn release may go back to.
#pragma once

#include <cJSON.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The most versions one document may withdraw: far more than a publisher
// ever calls bad at once.
inline constexpr size_t withdrawn_version_limit = 64;

// Where the install script keeps the installation it last replaced, the
// file in it that names that installation's version, and its entries.
inline constexpr char kept_previous_dir[] = ".upgrade-previous";
inline constexpr char kept_previous_version_file[] = "version";
inline constexpr char kept_previous_release_dir[] = "release";

// Reads "withdrawn" into *versions: an array of at most
// withdrawn_version_limit versions, each a string that fits the version
// field and holds no control byte. "" when it can be read, else why not
// ("is not an array of versions"); *versions is then empty.
std::string read_withdrawn_versions(const cJSON *member, std::vector<std::string> *versions);

// True when version is among withdrawn; a line end that config.ini's value
// keeps is not part of the version.
bool is_withdrawn(const std::vector<std::string> &withdrawn, std::string_view version);

// A version as config.ini's block holds it, without its line end.
std::string_view without_line_end(std::string_view version);

// The version of the previous installation kept in install_dir, or nothing
// when none is kept. Only a file that can be trusted counts: the folder,
// its "release" and its "version" are opened without following a link or
// waiting on a FIFO, must be directories and a regular file owned by
// install_dir's owner that no group or other user may write, the file
// small and of one line holding a version the install script writes (at
// most 14 letters, digits and ".+~_-"). Anything else is nothing kept.
std::optional<std::string> kept_previous_version(const char *install_dir);
