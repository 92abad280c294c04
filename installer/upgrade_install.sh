#!/bin/sh
# Installs a downloaded release of the host tool. The updater runs it as
#
#     sh upgrade_install.sh PACKAGE INSTALL_DIR [RESTART_COMMAND]
#
# in the directory where it saved PACKAGE, a tar archive, plain, gzip- or
# zstd-compressed (told apart by its first bytes, not by its name), whose top
# level holds the host tool's files (and, optionally, a VERSION file with the
# version).
# The package is unpacked into a fresh directory first; the installed files
# are swapped for the new ones only when unpacking succeeded, and put back
# when anything fails. config.ini is kept; its qmx_version block gets the new
# version (from VERSION, or from a name ending in -VERSION.tar, -VERSION.tar.gz,
# -VERSION.tgz or -VERSION.tar.zst, or else from UPGRADE_VERSION, which the
# updater sets to the version its document names).
# RESTART_COMMAND, or the environment's UPGRADE_RESTART_COMMAND, is the host
# tool's program (relative to INSTALL_DIR unless absolute), started again
# once the new version is in place.
set -u
# Byte-wise character classes and tar's plain listings, whatever the locale;
# no tar options other than the ones given here.
LC_ALL=C
export LC_ALL
unset TAR_OPTIONS

# printf, not echo: dash's echo would turn a "\n" in a name into a line end.
say() {
    printf 'upgrade_install.sh: %s\n' "$*"
}

fail() {
    say "$@" >&2
    exit 1
}

# Text from the outside, fit for a one-line message.
printable() {
    printf '%s' "$1" | tr -c '[:print:]' '?'
}

[ $# -ge 2 ] || fail "usage: upgrade_install.sh PACKAGE INSTALL_DIR [RESTART_COMMAND]"
given=$1
dir=$2
restart=${3:-${UPGRADE_RESTART_COMMAND:-}}
shown=$(printable "$given")
# "-x-1.2.tar.gz" (or "-") must reach tar, head and mv as a file, not an option.
case $given in -*) package=./$given ;; *) package=$given ;; esac
case $dir in -*) dir=./$dir ;; esac
[ -f "$package" ] || fail "no package $shown"
[ -d "$dir" ] && [ -w "$dir" ] || fail "cannot write to the installation directory $dir"
# Where every user may rename or remove the installation's entries, nothing
# done here could keep them. A sticky directory (as /tmp) lets others only
# make new names, and the swap below is ready for that.
[ -z "$(find -H "$dir" -prune -perm -0002 ! -perm -1000 -print)" ] ||
    fail "refusing to install into $dir: every user may write to it and it has no sticky bit"

# The content, not the name, says how the package is compressed: a name can
# be changed on the way, and GNU tar would otherwise guess by itself and take
# xz, bzip2 or lzip too. Anything that is neither gzip nor zstd must be a
# plain tar.
magic=$(od -An -tx1 -N4 < "$package" | tr -d ' \n')
case $magic in
    1f8b*) compression=-z; format=.tar.gz ;;
    28b52ffd) compression=--zstd; format=.tar.zst
        command -v zstd >/dev/null 2>&1 || fail "cannot unpack $shown: zstd is not installed" ;;
    *) compression=""; format=".tar, .tar.gz or .tar.zst" ;;
esac
unreadable="$shown is not a readable $format archive"

# Every member must land inside the installation directory.
# shellcheck disable=SC2086  # $compression is one option or none
members=$(tar $compression -tf "$package" 2>/dev/null) || fail "$unreadable"
[ -n "$members" ] || fail "$shown is empty"
# Unpacked, it must really be a tar archive: its first header names the
# ustar format (GNU, POSIX and pax archives all do), whatever tar made of it.
case $compression in
    -z) unpacked="gzip -dc" ;;
    --zstd) unpacked="zstd -qdc" ;;
    *) unpacked="cat" ;;
esac
# shellcheck disable=SC2086
[ "$($unpacked < "$package" 2>/dev/null | head -c 262 | tail -c 5)" = ustar ] || fail "$unreadable"
bad=$(printf '%s\n' "$members" | awk '/^\// || /(^|\/)\.\.(\/|$)/ { print; exit }')
[ -z "$bad" ] || fail "refusing $shown: member $bad would land outside $dir"

# Run by root, tar would make whatever the archive describes: a disk's block
# device, a FIFO that blocks the host tool, a set-id shell. Only files,
# directories and symbolic links are taken, and no file with set-id or sticky
# bits (refused rather than quietly dropped, so that nobody installs a
# program that cannot work as packed). Hard links are refused too: tar
# resolves their targets as paths while unpacking, and one file under two
# names slips past every check made here by name. --numeric-owner because
# tar prints user names unquoted, and a line feed in one would add a line.
# shellcheck disable=SC2086
kinds=$(tar $compression --numeric-owner -tvf "$package" 2>/dev/null) || fail "$unreadable"
odd=$(printf '%s\n' "$kinds" | awk '
    { kind = substr($0, 1, 1); why = "" }
    kind == "-" && substr($0, 2, 9) ~ /[sStT]/ { why = "has set-id or sticky bits" }
    kind == "h" { why = "is a hard link (pack with tar --hard-dereference)" }
    kind == "c" { why = "is a character device" }
    kind == "b" { why = "is a block device" }
    kind == "p" { why = "is a FIFO" }
    kind !~ /^[-dlhcbp]$/ { why = "is not a file, directory or symbolic link" }
    why != "" { print NR " " why; exit }')
if [ -n "$odd" ]; then
    member=$(printf '%s\n' "$members" | sed -n "${odd%% *}p")
    fail "refusing $shown: member $member ${odd#* }"
fi

staging=$(mktemp -d "$dir/.upgrade-new.XXXXXX") || fail "cannot make a directory in $dir"
backup=$(mktemp -d "$dir/.upgrade-old.XXXXXX") || { rm -rf "$staging"; fail "cannot make a directory in $dir"; }
cleanup() { rm -rf "$staging" "$backup"; }

# Owners, modes beyond the umask and extended attributes (file capabilities
# among them) stay the installer's own. tar's complaints are kept in memory:
# a file for them beside the fresh directory would have a name others can
# guess, and a link put there first would lead the shell to any file.
# shellcheck disable=SC2086
if ! reason=$(tar $compression -xf "$package" -C "$staging" --no-same-owner --no-same-permissions \
        --no-xattrs --no-acls --no-selinux 2>&1 >/dev/null); then
    reason=$(printf '%s\n' "$reason" | head -n 1)
    cleanup
    fail "cannot unpack $shown: $(printable "$reason")"
fi

version=""
cr=$(printf '\r')
if [ -e "$staging/VERSION" ] || [ -L "$staging/VERSION" ]; then
    # The version comes from the package itself: through a link it could be
    # the first line of any file on the machine, and end up in a message.
    if [ -L "$staging/VERSION" ] || [ ! -f "$staging/VERSION" ]; then
        cleanup
        fail "refusing $shown: its VERSION is not a regular file"
    fi
    version=$(head -c 64 "$staging/VERSION" | head -n 1 | tr '\000' '?')
    version=${version%"$cr"}
    rm -f "$staging/VERSION"
else
    case ${given##*/} in
        *-*.tar.gz | *-*.tgz | *-*.tar.zst | *-*.tar)
            version=${given##*/}
            for suffix in .tar.gz .tgz .tar.zst .tar; do
                case $version in *"$suffix") version=${version%"$suffix"}; break ;; esac
            done
            version=${version##*-} ;;
    esac
    # The updater names the version it is installing.
    [ -n "$version" ] || version=${UPGRADE_VERSION:-}
fi
# The updater reads the version with its line end into 15 bytes.
config="$dir/config.ini"
room=14
[ -f "$config" ] && grep -q "$cr\$" "$config" && room=13
# Nothing in the version can end its line in config.ini or mean anything to
# awk, the shell or a later reader.
case $version in
    "") cleanup; fail "no usable version in $shown (a VERSION file, a name ending in -VERSION.tar, .tar.gz, .tgz or .tar.zst, or UPGRADE_VERSION)" ;;
    *[!0-9A-Za-z.+~_-]*) cleanup; fail "no usable version in $shown: only letters, digits and . + ~ _ - may appear in it" ;;
esac
[ ${#version} -le $room ] || { cleanup; fail "version $version is longer than the $room bytes config.ini can hold"; }
# The user's settings stay; only the version in them changes.
rm -rf "$staging/config.ini"

# Renames $1 to $2 itself. Another user may have made a directory at $2
# meanwhile: plain mv would move $1 into it. With -T whatever stands at $2
# is replaced when rename(2) may replace it (a file or link by a file or
# link, an empty directory by a directory), and otherwise the move fails,
# with mv's reason in $why ("Directory not empty" rather than the paths).
move() {
    why=$(mv -T -- "$1" "$2" 2>&1) && return 0
    why=${why#*mv: }
    case $why in *"': "*) why=${why##*"': "} ;; esac
    why=$(printable "$why")
    return 1
}

# Swap the new files in one top-level entry at a time, moving each old one
# aside; on any failure, put everything back as it was. An old entry that
# cannot go back stays in the backup rather than being lost.
moved=""
rollback() {
    stuck=""
    for name in $moved; do
        rm -rf "$dir/$name"
        if [ -e "$backup/$name" ] || [ -L "$backup/$name" ]; then
            move "$backup/$name" "$dir/$name" || stuck="$stuck $name"
        fi
    done
    rm -rf "$staging"
    [ -z "$stuck" ] || fail "$1; cannot put back$stuck: the previous files stay in $backup"
    rm -rf "$backup"
    fail "$1; the previous version was kept"
}
for entry in "$staging"/* "$staging"/.[!.]* "$staging"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=${entry##*/}
    case $name in *[![:alnum:]._+-]*) rollback "unsupported top-level name in the package: $(printable "$name")" ;; esac
    if [ -e "$dir/$name" ] || [ -L "$dir/$name" ]; then
        move "$dir/$name" "$backup/$name" || rollback "cannot move $dir/$name aside ($why)"
    fi
    moved="$moved $name"
    move "$entry" "$dir/$name" || rollback "cannot install $name ($why)"
done

new_config=$(mktemp "$dir/.upgrade-config.XXXXXX") || rollback "cannot write config.ini"
# Replaces the value line of the qmx_version block (the first line after the
# block name that is not a comment), or adds the block. Tokens are split at
# spaces only, as the updater reads them. The version goes through the
# environment: awk -v would turn a backslash sequence in it into a character.
if [ -f "$config" ]; then current=$config; else current=/dev/null; fi
UPGRADE_VERSION=$version awk '
    BEGIN { v = ENVIRON["UPGRADE_VERSION"] }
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
    }' < "$current" > "$new_config"
case $? in
    0) ;;
    3) rm -f "$new_config"; rollback "config.ini ends the qmx_version block before it starts" ;;
    *) rm -f "$new_config"; rollback "cannot write config.ini" ;;
esac
if [ -f "$config" ]; then chmod --reference="$config" "$new_config"; else chmod 644 "$new_config"; fi
move "$new_config" "$config" || { rm -f "$new_config"; rollback "cannot replace config.ini ($why)"; }
cleanup
say "installed version $version into $dir"

if [ -n "$restart" ]; then
    case $restart in /*) program=$restart ;; *) program=$dir/$restart ;; esac
    [ -f "$program" ] && [ -x "$program" ] || fail "cannot start $program: not an executable file"
    nohup "$program" >/dev/null 2>&1 &
    say "started $program again"
fi
exit 0
