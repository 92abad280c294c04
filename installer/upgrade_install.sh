#!/bin/sh
# Installs a downloaded release of the host tool. The updater runs it as
#
#     sh upgrade_install.sh PACKAGE INSTALL_DIR [RESTART_COMMAND]
#
# in the directory where it saved PACKAGE, a .tar.gz whose top level holds
# the host tool's files (and, optionally, a VERSION file with the version).
# The package is unpacked into a fresh directory first; the installed files
# are swapped for the new ones only when unpacking succeeded, and put back
# when anything fails. config.ini is kept; its qmx_version block gets the new
# version (from VERSION, or from a name ending in -VERSION.tar.gz).
# RESTART_COMMAND, or the environment's UPGRADE_RESTART_COMMAND, is the host
# tool's program (relative to INSTALL_DIR unless absolute), started again
# once the new version is in place.
set -u

fail() {
    echo "upgrade_install.sh: $*" >&2
    exit 1
}

[ $# -ge 2 ] || fail "usage: upgrade_install.sh PACKAGE INSTALL_DIR [RESTART_COMMAND]"
package=$1
dir=$2
restart=${3:-${UPGRADE_RESTART_COMMAND:-}}
[ -f "$package" ] || fail "no package $package"
[ -d "$dir" ] && [ -w "$dir" ] || fail "cannot write to the installation directory $dir"

# Every member must land inside the installation directory.
members=$(tar -tzf "$package" 2>/dev/null) || fail "$package is not a readable .tar.gz archive"
[ -n "$members" ] || fail "$package is empty"
bad=$(printf '%s\n' "$members" | awk '/^\// || /(^|\/)\.\.(\/|$)/ { print; exit }')
[ -z "$bad" ] || fail "refusing $package: member $bad would land outside $dir"

staging=$(mktemp -d "$dir/.upgrade-new.XXXXXX") || fail "cannot make a directory in $dir"
backup=$(mktemp -d "$dir/.upgrade-old.XXXXXX") || { rm -rf "$staging"; fail "cannot make a directory in $dir"; }
cleanup() { rm -rf "$staging" "$backup"; }

if ! tar -xzf "$package" -C "$staging" --no-same-owner 2>"$staging.log"; then
    reason=$(head -n 1 "$staging.log")
    rm -f "$staging.log"
    cleanup
    fail "cannot unpack $package: $reason"
fi
rm -f "$staging.log"

version=""
if [ -f "$staging/VERSION" ]; then
    version=$(head -n 1 "$staging/VERSION" | tr -d '\r')
    rm -f "$staging/VERSION"
else
    case $(basename "$package") in
        *-*.tar.gz) version=$(basename "$package" .tar.gz); version=${version##*-} ;;
    esac
fi
# The updater reads the version with its line end into 15 bytes.
config="$dir/config.ini"
room=14
[ -f "$config" ] && grep -q "$(printf '\r')\$" "$config" && room=13
case $version in
    "" | *" "*) cleanup; fail "no usable version in $package (a VERSION file, or a name ending in -VERSION.tar.gz)" ;;
esac
[ ${#version} -le $room ] || { cleanup; fail "version $version is longer than the $room bytes config.ini can hold"; }
# The user's settings stay; only the version in them changes.
rm -rf "$staging/config.ini"

# Swap the new files in one top-level entry at a time, moving each old one
# aside; on any failure, put everything back as it was.
moved=""
rollback() {
    for name in $moved; do
        rm -rf "$dir/$name"
        [ -e "$backup/$name" ] || [ -L "$backup/$name" ] && mv "$backup/$name" "$dir/$name"
    done
    cleanup
    fail "$1; the previous version was kept"
}
for entry in "$staging"/* "$staging"/.[!.]* "$staging"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=$(basename "$entry")
    case $name in *[![:alnum:]._+-]*) rollback "unsupported top-level name in the package: $name" ;; esac
    if [ -e "$dir/$name" ] || [ -L "$dir/$name" ]; then
        mv "$dir/$name" "$backup/$name" || rollback "cannot move $dir/$name aside"
    fi
    moved="$moved $name"
    mv "$entry" "$dir/$name" || rollback "cannot install $name"
done

new_config=$(mktemp "$dir/.upgrade-config.XXXXXX") || rollback "cannot write config.ini"
# Replaces the value line of the qmx_version block (the first line after the
# block name that is not a comment), or adds the block. Tokens are split at
# spaces only, as the updater reads them.
awk -v v="$version" '
    { token = $0; sub(/^ +/, "", token); sub(/ .*/, "", token); cr = /\r$/ }
    state == 2 { print; next }
    token ~ /^#/ { print; next }
    index(token, "qmx_version_end") {
        if (state == 0) bad = 1
        else print v (cr ? "\r" : "")
        state = 2; print; next
    }
    index(token, "qmx_version") { state = 1; print; next }
    state == 1 { print v (cr ? "\r" : ""); state = 2; next }
    { print }
    END {
        if (bad) exit 3
        e = cr ? "\r" : ""
        if (state == 0) print "qmx_version" e
        if (state < 2) print v e "\nqmx_version_end" e
    }' "$( [ -f "$config" ] && echo "$config" || echo /dev/null)" > "$new_config"
case $? in
    0) ;;
    3) rm -f "$new_config"; rollback "config.ini ends the qmx_version block before it starts" ;;
    *) rm -f "$new_config"; rollback "cannot write config.ini" ;;
esac
if [ -f "$config" ]; then chmod --reference="$config" "$new_config"; else chmod 644 "$new_config"; fi
mv "$new_config" "$config" || { rm -f "$new_config"; rollback "cannot replace config.ini"; }
cleanup
echo "upgrade_install.sh: installed version $version into $dir"

if [ -n "$restart" ]; then
    case $restart in /*) program=$restart ;; *) program=$dir/$restart ;; esac
    [ -f "$program" ] && [ -x "$program" ] || { echo "upgrade_install.sh: cannot start $program: not an executable file" >&2; exit 1; }
    nohup "$program" >/dev/null 2>&1 &
    echo "upgrade_install.sh: started $program again"
fi
exit 0
