#include "common/settings.h"

// The build names the release key (-DUPGRADE_PUBLIC_KEY=...); none at all
// leaves documents unsigned.
#ifndef UPGRADE_PUBLIC_KEY
#define UPGRADE_PUBLIC_KEY ""
#endif

updater_settings settings = {
    .limits = {},
    .disk_reserve = {},
    .package_ca_file = "",
    .release_public_key = UPGRADE_PUBLIC_KEY,
    .range_fetching = {},
    .fine_level = {},
    .machine_id_paths = {"/etc/machine-id", "/var/lib/dbus/machine-id"},
    .polkit_actions_dir = "/usr/share/polkit-1/actions",
    .root_work_parent = "/var/tmp",
    .fixed_time = 0,
};
