#include "check/withdrawn.h"

#include "common/fd_io.h"
#include "common/upgrade_globals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

bool is_control_byte(char c)
{
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

// A version the label, config.ini and the install script can all hold.
bool is_version_text(std::string_view text)
{
    return !text.empty() && text.size() < sizeof(upgrade_info::current_version) &&
           std::none_of(text.begin(), text.end(), is_control_byte);
}

// A version the install script keeps and goes back to: it writes only
// what config.ini's block can hold with its line end, of these bytes, and
// refuses any other.
bool is_kept_version_text(std::string_view text)
{
    constexpr std::string_view allowed = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.+~_-";
    return !text.empty() && text.size() + 1 < sizeof(upgrade_info::current_version) &&
           text.find_first_not_of(allowed) == std::string_view::npos;
}

// Whether st is trusted as the installation owner's own: no one else may
// have written or swapped it.
bool owned_alone(const struct stat &st, uid_t owner)
{
    return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string read_withdrawn_versions(const cJSON *member, std::vector<std::string> *versions)
{
    versions->clear();
    if (!cJSON_IsArray(member))
        return "is not an array of versions";
    for (const cJSON *item = member->child; item; item = item->next) {
        if (versions->size() == withdrawn_version_limit) {
            versions->clear();
            return "names more than " + std::to_string(withdrawn_version_limit) + " versions";
        }
        if (!cJSON_IsString(item) || !item->valuestring || !is_version_text(item->valuestring)) {
            versions->clear();
            return "holds an item that is no version of at most " +
                   std::to_string(sizeof(upgrade_info::current_version) - 1) +
                   " printable bytes";
        }
        versions->emplace_back(item->valuestring);
    }
    return "";
}

std::string_view without_line_end(std::string_view version)
{
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r'))
        version.remove_suffix(1);
    return version;
}

bool is_withdrawn(const std::vector<std::string> &withdrawn, std::string_view version)
{
    const std::string_view bare = without_line_end(version);
    return !bare.empty() && std::find(withdrawn.begin(), withdrawn.end(), bare) != withdrawn.end();
}

std::optional<std::string> kept_previous_version(const char *install_dir)
{
    struct stat st;
    fd_owner dir(open(install_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.is_open() || fstat(dir.get(), &st) != 0)
        return std::nullopt;
    const uid_t owner = st.st_uid;
    fd_owner kept(openat(dir.get(), kept_previous_dir,
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!kept.is_open() || fstat(kept.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        !owned_alone(st, owner))
        return std::nullopt;
    // The release is what the script swaps back in, and it refuses one that
    // is not as it keeps it: offering that would end the host tool for
    // nothing. It is only looked at, never read: root's is root's alone.
    fd_owner release(openat(kept.get(), kept_previous_release_dir,
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!release.is_open() || fstat(release.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        !owned_alone(st, owner))
        return std::nullopt;
    fd_owner file(openat(kept.get(), kept_previous_version_file,
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.is_open() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !owned_alone(st, owner) || st.st_size > 64)
        return std::nullopt;
    char text[65];
    const ssize_t n = read_up_to(file.get(), text, sizeof text);
    // One line, newline-terminated: a file cut short is no version.
    if (n < 2 || n > 64 || text[n - 1] != '\n')
        return std::nullopt;
    const std::string_view version(text, static_cast<size_t>(n - 1));
    if (!is_kept_version_text(version))
        return std::nullopt;
    return std::string(version);
}
