#!/bin/sh
# Installs a downloaded release of the host tool. The updater runs it as
#
#     sh upgrade_install.sh PACKAGE INSTALL_DIR [RESTART_COMMAND]
#
# in the directory where it saved PACKAGE, a tar archive, plain, gzip- or
# zstd-compressed (told apart by its first bytes, not by its name), whose top
# level holds the host tool's files (and, optionally, a VERSION file with the
# version).
# The package is unpacked into a fresh directory first; each top-level entry
# of the installation is then exchanged with its new one in a single rename,
# so that no name is ever without a whole entry, and the old ones are put
# back when anything fails. config.ini is kept; its qmx_version block gets
# the new version, and it changes last.
# A journal, INSTALL_DIR/.upgrade-journal, lets the next run carry an
# installation cut off by a killed process or a power cut to its end (or
# back to its start) before it does anything else; run as
#
#     sh upgrade_install.sh --recover INSTALL_DIR
#
# the script does only that, for a host tool that no longer starts.
# What an installation swaps out is kept in INSTALL_DIR/.upgrade-previous
# (one previous installation at most, and none where the disk has no room
# for it);
#
#     sh upgrade_install.sh --rollback INSTALL_DIR [RESTART_COMMAND]
#
# swaps it back in under the same journal, config.ini naming its version
# again, and keeps the release it replaces in its place.
# RESTART_COMMAND, or the environment's UPGRADE_RESTART_COMMAND, is the host
# tool's program (relative to INSTALL_DIR unless absolute), started again
# once the new version is in place.
#
# This file is a recipe: copy it beside the updater and adapt the numbered
# steps to the host tool. The journal, the swap and the recovery are in
# upgrade_install_engine.sh beside it, which stays as it is shipped. Until
# step 5, fail "MESSAGE" stops the run with nothing changed.
set -u

# Seconds to watch the restarted host tool: when it ends with a failure
# within them, the installation is rolled back to the previous one and its
# host tool started instead. 0 watches nothing.
watch_seconds=0

here=$(readlink -f -- "$0") || here=$0
engine=${here%/*}/upgrade_install_engine.sh
if [ ! -f "$engine" ] || [ ! -r "$engine" ]; then
    printf 'upgrade_install.sh: cannot read %s\n' "$engine" | tr -c '[:print:]\n' '?' >&2
    exit 1
fi
# shellcheck source=upgrade_install_engine.sh
. "$engine"

# Takes the arguments, locks the installation and settles a run that was
# cut off; after --recover the run ends here, and after --rollback once the
# host tool is started again.
start_run "$@"

# 1. Checks. The package must be a tar archive whose members all land in
# the installation as files, directories or links that stay inside it. A
# check of the host tool's own (free space, a service to stop first) goes
# here too.
check_tar_package

# 2. Unpack into $staging, a fresh directory in the installation. A package
# of another kind is unpacked here by other means; whatever lies at the top
# of $staging then replaces the installation's entry of that name.
make_staging
unpack_tar_package

# 3. The version config.ini will name. The updater's comes first: it is the
# one its document (signed, in a signed installation) offered and the
# updater compared, and config.ini must hold it for the next comparison to
# be right. The package's VERSION file or name serve only a run without it.
version=${UPGRADE_VERSION:-}
version_from_package
check_version

# 4. config.ini: the user's, with only the version changed. Other files the
# release must not replace are taken out of $staging here.
write_config

# 5. The swap: every entry of $staging in one rename each, config.ini last,
# journalled so that a cut can be finished or undone.
install_staged

# 6. Restart the host tool, if it was given, and watch it for
# $watch_seconds. A host tool started by other means (a service manager)
# gets a restart_host_tool of its own, defined after the engine is sourced:
# --rollback starts it the same way.
restart_host_tool
watch_host_tool "$watch_seconds"
exit 0
