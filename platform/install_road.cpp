#include "platform/install_road.h"

#include "common/fd_io.h"
#include "common/settings.h"
#include "common/translatable.h"
#include "platform/platform.h"
#include "platform/trust.h"

#include <cctype>
#include <fcntl.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A policy file declares a few actions in a few kilobytes.
constexpr off_t policy_size_limit = 64 << 10;

bool executable_file(const struct stat &st)
{
    return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// "root", the account's name, or "uid N" for a uid no account has.
std::string account_name(uid_t uid)
{
    if (uid == 0)
        return "root";
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

// The policy's bytes, when the file and the way to it are root's alone.
// Its own name is not followed: polkit reads what is there, and a link
// would be judged apart from what it leads to. A FIFO is not waited on.
bool read_root_policy(const std::string &path, std::string *text)
{
    std::string resolved, why;
    if (!path_is_trusted(path.c_str(), 0, &resolved, &why))
        return false;
    fd_owner fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (!fd.is_open() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !file_is_private(st, 0) ||
        st.st_size <= 0 || st.st_size > policy_size_limit)
        return false;
    text->resize(static_cast<size_t>(st.st_size));
    return pread_all(fd.get(), text->data(), text->size(), 0);
}

// What the root-install action's exec.path annotation says, as written;
// "" when the policy declares no such action or it has no annotation.
// Worked example of what is looked for:
//   <action id="org.upgrade.root-install"> ...
//     <annotate key="org.freedesktop.policykit.exec.path">/usr/libexec/upgrade/upgrade-root-install</annotate>
//   </action>
std::string annotated_installer(std::string_view policy)
{
    const std::string id = std::string("id=\"") + root_install_action + "\"";
    const std::string_view annotation = "<annotate key=\"org.freedesktop.policykit.exec.path\">";
    for (size_t tag = policy.find("<action"); tag != std::string_view::npos;
         tag = policy.find("<action", tag + 1)) {
        const size_t tag_end = policy.find('>', tag);
        const size_t after = tag + std::string_view("<action").size();
        if (tag_end == std::string_view::npos)
            return "";
        // "<actions>" or "<action_x" is another element.
        if (!isspace(static_cast<unsigned char>(policy[after])) ||
            policy.substr(tag, tag_end - tag).find(id) == std::string_view::npos)
            continue;
        const size_t end = policy.find("</action>", tag_end);
        if (end == std::string_view::npos)
            return "";
        const std::string_view body = policy.substr(tag_end, end - tag_end);
        const size_t at = body.find(annotation);
        if (at == std::string_view::npos)
            return "";
        const size_t from = at + annotation.size(), to = body.find('<', from);
        return to == std::string_view::npos ? "" : std::string(body.substr(from, to - from));
    }
    return "";
}

// The installer the system's policy names, when the policy and the
// installer are root's alone and it can be run; "" otherwise.
std::string trusted_installer()
{
    std::string policy;
    if (!read_root_policy(settings.polkit_actions_dir + "/" + root_install_policy_name, &policy))
        return "";
    const std::string installer = annotated_installer(policy);
    std::string resolved, why;
    struct stat st;
    if (installer.empty() || installer[0] != '/' || !path_is_trusted(installer.c_str(), 0, &resolved, &why) ||
        lstat(resolved.c_str(), &st) != 0 || !executable_file(st))
        return "";
    // pkexec matches the program it is given against the annotation's text.
    return installer;
}

bool pkexec_usable()
{
    struct stat st;
    return lstat(pkexec_path, &st) == 0 && st.st_uid == 0 && executable_file(st);
}

}  // namespace

road_choice choose_install_road(const char *install_dir, const std::string &key_path)
{
    road_choice choice;
    if (directory_writable(install_dir))
        return choice;
    choice.road = install_road::elsewhere;
    struct stat st;
    if (stat(install_dir, &st) != 0) {
        choice.owner = N_("its owner");
        return choice;
    }
    choice.owner = account_name(st.st_uid);
    // The privileged installer checks all this again as root; here it
    // only keeps the window from offering what would be refused.
    std::string resolved, why;
    struct stat key;
    if (st.st_uid != 0 || !S_ISDIR(st.st_mode) || !path_is_trusted(install_dir, 0, &resolved, &why) ||
        lstat(key_path.c_str(), &key) != 0 || !S_ISREG(key.st_mode) || !pkexec_usable())
        return choice;
    choice.helper = trusted_installer();
    if (!choice.helper.empty())
        choice.road = install_road::privileged;
    return choice;
}

std::string road_choice::words() const
{
    return "only " + owner + " can upgrade this installation";
}
