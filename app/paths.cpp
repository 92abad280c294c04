#include "app/paths.h"

#include "check/release_keys.h"
#include "common/console.h"
#include "common/text.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

// The directory part of an executable's path, as the shell's dirname gives
// it: "/opt/tool/upgrade" is "/opt/tool", "upgrade" is "." and "/upgrade"
// is "/".
std::string directory_of(std::string_view path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string_view::npos)
        return ".";
    size_t end = path.find_last_not_of('/', slash);
    return end == std::string_view::npos ? "/" : std::string(path.substr(0, end + 1));
}

// Copies text into the field, cut to fit; returns false when it was cut.
bool copy_into(char *field, size_t size, std::string_view text)
{
    size_t kept = std::min(text.size(), size - 1);
    memcpy(field, text.data(), kept);
    field[kept] = '\0';
    return kept == text.size();
}

}  // namespace

int get_cmd_config_path(cmd_config_paths *paths)
{
    if (!paths)
        return -1;
    char exe[1024];
    uint32_t size = sizeof exe;
    if (executable_path(exe, &size) != 0)
        return -1;
    const std::string dir = directory_of(exe);
    copy_into(paths->exe_dir, sizeof paths->exe_dir, dir);
    // A cut path names another file ("DIR/upgrade_instal"), which must never
    // be read as the settings or run as the install script: it counts as
    // not found. A cut icon path only fails to load.
    if (!copy_into(paths->install_script_path, sizeof paths->install_script_path,
                   dir + "/upgrade_install.sh"))
        paths->install_script_path[0] = '\0';
    if (!copy_into(paths->config_path, sizeof paths->config_path, dir + "/config.ini"))
        paths->config_path[0] = '\0';
    copy_into(paths->icon_path, sizeof paths->icon_path, dir + "/icon/ombrel_qmx48.ico");
    // Not cut like the fields: a key file that could not be named would let
    // unsigned documents in.
    release_key_path = dir + "/release.pub";
    return 0;
}

bool check_only = false;
bool rollback_only = false;

namespace {

const char usage[] =
    "usage: upgrade URL [gui]\n"
    "       upgrade --check URL\n"
    "       upgrade --rollback [gui]\n"
    "       upgrade --help | -h | --version\n"
    "\n"
    "Checks the version document at URL for a newer version of the host tool\n"
    "installed beside this program, shows the answer in a window, and on\n"
    "\"upgrade\" downloads the package and runs upgrade_install.sh on it.\n"
    "\n"
    "  URL        the version document: an http:// or https:// URL (HTTPS://\n"
    "             too) of at most 255 bytes\n"
    "  gui        the host tool started the updater; it is ended just before\n"
    "             the install script runs\n"
    "  --check    open no window: check URL as the window would and print\n"
    "             \"installed X, newest Y\"; exit status 0 when up to date,\n"
    "             2 when a newer version is offered, 3 when it is but only\n"
    "             another user can install it, 4 when the installed version\n"
    "             is withdrawn, 1 when it cannot tell\n"
    "  --rollback open no window: go back to the previous installation that\n"
    "             upgrade_install.sh kept; with gui, the host tool is ended\n"
    "             first; exit status 0 when rolled back, 1 when not\n"
    "  -h, --help print this text and exit\n"
    "  --version  print the version and exit\n";

// An argument as one line of ours can show it: a pasted line feed or other
// control byte as '?', and no longer than a URL may be.
std::string shown_argument(const char *arg)
{
    std::string shown(arg, strnlen(arg, sizeof version_json_url - 1));
    for (char &c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return shown;
}

// Schemes compare without case, as libcurl compares them: "HTTPS://" is
// https.
bool is_http_url(const char *arg)
{
    return starts_with_nocase(arg, "http://") || starts_with_nocase(arg, "https://");
}

}  // namespace

int parse_command_line(int argc, char **argv)
{
    // Asked in a terminal, these answer there and open no window. Only as
    // the first argument: a URL is never taken for an option.
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        console_printf("%s", usage);
        return 1;
    }
    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
        console_printf("upgrade %s\n", UPGRADE_VERSION);
        return 1;
    }
    // "--rollback" needs no document: it goes back to what the install
    // script kept, "gui" ending the host tool first as an upgrade does.
    if (argc >= 2 && strcmp(argv[1], "--rollback") == 0) {
        if (argc > 3 || (argc == 3 && strcmp(argv[2], "gui") != 0)) {
            console_printf("usage: upgrade --rollback [gui]\n");
            return -1;
        }
        rollback_only = true;
        flag_start_alone = argc == 3;
        return 0;
    }
    // "--check URL" takes the URL from the next argument; "gui" has no
    // meaning without a window.
    check_only = argc >= 2 && strcmp(argv[1], "--check") == 0;
    if (check_only) {
        ++argv;
        --argc;
    }
    if (argc < 2 || argv[1][0] == '\0') {
        console_printf("please config upgrade url.\n");
        return -1;
    }
    // A mistyped option ("--chek URL") would otherwise open a window that
    // looks up a host called "--chek".
    if (argv[1][0] == '-') {
        console_printf("unknown option %s: see upgrade --help.\n", shown_argument(argv[1]).c_str());
        return -1;
    }
    // A cut URL would fetch some other document.
    if (strlen(argv[1]) >= sizeof version_json_url) {
        console_printf("upgrade url is longer than %zu bytes.\n", sizeof version_json_url - 1);
        return -1;
    }
    // The transfer refuses other schemes too, but only once the window is
    // open: a mistyped URL is told of where it was typed.
    if (!is_http_url(argv[1])) {
        console_printf("upgrade url must begin with http:// or https://, not %s.\n",
                       shown_argument(argv[1]).c_str());
        return -1;
    }
    if (!check_only && argc == 3 && strcmp(argv[2], "gui") == 0)
        flag_start_alone = 1;
    copy_into(version_json_url, sizeof version_json_url, argv[1]);
    return 0;
}
