#include "app/paths.h"

#include "check/release_keys.h"
#include "common/console.h"
#include "platform/platform.h"

#include <glib.h>

#include <cstring>
#include <memory>

int get_cmd_config_path(cmd_config_paths *paths)
{
    if (!paths)
        return -1;
    char exe[1024];
    uint32_t size = sizeof exe;
    if (executable_path(exe, &size) != 0)
        return -1;
    std::unique_ptr<gchar, decltype(&g_free)> dir(g_path_get_dirname(exe), g_free);
    g_strlcpy(paths->exe_dir, dir.get(), sizeof paths->exe_dir);
    g_strlcpy(paths->config_path, dir.get(), sizeof paths->config_path);
    g_strlcpy(paths->install_script_path, dir.get(), sizeof paths->install_script_path);
    g_strlcpy(paths->icon_path, dir.get(), sizeof paths->icon_path);
    // A cut path names another file ("DIR/upgrade_instal"), which must never
    // be read as the settings or run as the install script: it counts as
    // not found. A cut icon path only fails to load.
    if (g_strlcat(paths->install_script_path, "/upgrade_install.sh",
                  sizeof paths->install_script_path) >= sizeof paths->install_script_path)
        paths->install_script_path[0] = '\0';
    if (g_strlcat(paths->config_path, "/config.ini", sizeof paths->config_path) >=
        sizeof paths->config_path)
        paths->config_path[0] = '\0';
    g_strlcat(paths->icon_path, "/icon/ombrel_qmx48.ico", sizeof paths->icon_path);
    // Not cut like the fields: a key file that could not be named would let
    // unsigned documents in.
    release_key_path = std::string(dir.get()) + "/release.pub";
    return 0;
}

int parse_command_line(int argc, char **argv)
{
    if (argc < 2) {
        console_printf("please config upgrade url.\n");
        return -1;
    }
    if (argc == 3 && strcmp(argv[2], "gui") == 0)
        flag_start_alone = 1;
    // A cut URL would fetch some other document.
    if (strlen(argv[1]) >= sizeof version_json_url) {
        console_printf("upgrade url is longer than %zu bytes.\n", sizeof version_json_url - 1);
        return -1;
    }
    g_strlcpy(version_json_url, argv[1], sizeof version_json_url);
    return 0;
}
