# shellcheck shell=sh
# The part of upgrade_install.sh that is the same for every host tool: the
# run's start (its arguments, the lock, the recovery of a cut-off run), the
# tar package's checks, and the swap with its journal. upgrade_install.sh
# sources it from its own directory and calls it step by step; adapt that
# recipe, never this file, so that a newer one can replace it as it is.
#
# What the recipe can use once start_run has returned: $dir (the
# installation directory), $package and $shown (the package as a path and
# as a message may show it), $restart (the command to start again, or ""),
# $staging (from make_staging on: the fresh directory the new release is
# unpacked into), $version and $config (the installation's config.ini);
# and say, fail (which also removes $staging until the swap begins) and
# printable.

# Byte-wise character classes and tar's plain listings, whatever the locale;
# no tar options other than the ones given here.
LC_ALL=C
export LC_ALL
unset TAR_OPTIONS

# The fresh directory a failure removes; "" once the journal names it.
discard=""

# printf, not echo: dash's echo would turn a "\n" in a name into a line end.
say() {
    printf 'upgrade_install.sh: %s\n' "$*"
}

fail() {
    [ -z "$discard" ] || rm -rf -- "$discard"
    say "$@" >&2
    exit 1
}

# Text from the outside, fit for a one-line message.
printable() {
    printf '%s' "$1" | tr -c '[:print:]' '?'
}

journal_head="upgrade_install.sh journal 1"
why=""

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

# Swaps the entries at $1 and $2 in one step (renameat2 with
# RENAME_EXCHANGE), so that neither name is ever without one; the reason of
# a failure goes to $why. Neither dash nor Debian 12's coreutils can ask for
# it; perl, which every Debian system has (perl-base), can, given the call's
# number: from perl's own syscall.ph where that is installed, else from the
# kernel's tables of the common architectures.
exchange() {
    command -v perl >/dev/null 2>&1 || { why="perl is not installed"; return 1; }
    why=$(perl -MConfig -e '
        my $nr = eval { require "syscall.ph"; &SYS_renameat2 };
        my $arch = $Config{archname};
        $nr //= $arch =~ /^x86_64-.*x32/ ? 0x40000000 + 316
            : $arch =~ /^x86_64/ ? 316
            : $arch =~ /^i\d86/ ? 353
            : $arch =~ /^(aarch64|riscv64|loongarch64)/ ? 276
            : $arch =~ /^arm/ ? 382
            : $arch =~ /^(powerpc|ppc)/ ? 357
            : $arch =~ /^s390/ ? 347
            : $arch =~ /^mips64.*n32/ ? 6315
            : $arch =~ /^mips64/ ? 5311
            : $arch =~ /^mips/ ? 4351
            : die "no renameat2 known on $arch\n";
        # -100 is AT_FDCWD, 2 RENAME_EXCHANGE.
        syscall($nr, -100, $ARGV[0], -100, $ARGV[1], 2) == 0 or die "$!\n";
    ' -- "$1" "$2" 2>&1) && return 0
    why=$(printable "$why")
    return 1
}

# The journal names the fresh directory, the version, the way to go
# ("install", or "rollback" once the installation has turned back) and, in
# $plan, each top-level entry by the inode of its new version: whether a
# name holds that inode tells, after a cut, whether it was swapped in.
# Written whole beside the journal, on the disk, then renamed over it.
write_journal() {
    tmp=$(mktemp "$dir/.upgrade-journal.XXXXXX") || return 1
    {
        printf '%s\nversion %s\nstaging %s\nway %s\n' "$journal_head" "$version" \
            "${staging##*/}" "$way"
        for item in $plan; do printf 'entry %s %s\n' "${item%%/*}" "${item#*/}"; done
    } > "$tmp" && sync -- "$tmp" && move "$tmp" "$journal" && sync -- "$dir" && return 0
    rm -f -- "$tmp"
    return 1
}

# Reads the journal back into $version, $staging, $way and $plan; anything
# this script would not have written ends the run with nothing changed.
read_journal() {
    [ -f "$journal" ] && [ ! -L "$journal" ] && [ -O "$journal" ] ||
        fail "cannot recover: $journal is not a journal of this script"
    version="" staging="" way="" plan="" bad=""
    {
        read -r line && [ "$line" = "$journal_head" ] || bad=yes
        while read -r key first second; do
            case $key/$first/$second in
                version/*/) version=$first ;;
                staging/*/) staging=$dir/$first ;;
                way/install/ | way/rollback/) way=$first ;;
                entry/*/?*) case $first/$second in
                        *[!0-9]*/* | */*[![:alnum:]._+-]* | */. | */..) bad=yes ;;
                        *) plan="$plan $first/$second" ;;
                    esac ;;
                *) bad=yes ;;
            esac
        done
    } < "$journal"
    case $version in "" | *[!0-9A-Za-z.+~_-]*) bad=yes ;; esac
    case ${staging#"$dir/"} in
        .upgrade-new.*[!0-9A-Za-z._-]*) bad=yes ;;
        .upgrade-new.?*) ;;
        *) bad=yes ;;
    esac
    [ -z "$bad" ] && [ -n "$way" ] && [ -n "$plan" ] ||
        fail "cannot recover: $journal is not a journal of this script"
    if [ -e "$staging" ] || [ -L "$staging" ]; then
        [ -d "$staging" ] && [ ! -L "$staging" ] && [ -O "$staging" ] ||
            fail "cannot recover: $staging is not this script's directory"
    fi
}

# Whether $1 is the entry of inode $2.
has_inode() {
    [ "$(stat -c %i -- "$1" 2>/dev/null)" = "$2" ]
}

# Puts new entry $2 (inode $1) in its place, unless it is there already.
swap_in() {
    has_inode "$dir/$2" "$1" && return 0
    has_inode "$staging/$2" "$1" || { why="its new version is gone"; return 1; }
    if [ -e "$dir/$2" ] || [ -L "$dir/$2" ]; then
        exchange "$staging/$2" "$dir/$2"
    else
        move "$staging/$2" "$dir/$2"
    fi
}

# Takes new entry $2 (inode $1) out again, the old one back in its place.
swap_out() {
    has_inode "$dir/$2" "$1" || return 0
    if [ -e "$staging/$2" ] || [ -L "$staging/$2" ]; then
        exchange "$dir/$2" "$staging/$2"
    else
        move "$dir/$2" "$staging/$2"
    fi
}

# Whether each entry of the plan is either in its place or in the fresh
# directory: after anything else, nobody can tell how far the cut-off
# installation went.
check_plan() {
    for item in $plan; do
        has_inode "$dir/${item#*/}" "${item%%/*}" || has_inode "$staging/${item#*/}" "${item%%/*}" ||
            fail "cannot recover: the new ${item#*/} that $journal names is gone; nothing was changed"
    done
}

# Takes every entry the journal's way: "install" swaps the new ones in,
# config.ini last and only once the others are on the disk, and turns back
# (saying why in $failure) when one cannot go in; "rollback" puts the old
# ones back, config.ini first. Then the fresh directory, holding whatever
# was swapped out, goes, and the journal last: while anything is left, the
# journal tells of it. Returns 1 with the names that could not be put back
# in $stuck; both then stay for the next run.
settle() {
    failure=""
    if [ "$way" = install ]; then
        for item in $plan; do
            [ "${item#*/}" != config.ini ] || sync -- "$dir"
            swap_in "${item%%/*}" "${item#*/}" && continue
            failure="cannot install ${item#*/} ($why)"
            way=rollback
            write_journal || :
            break
        done
    fi
    stuck=""
    if [ "$way" = rollback ]; then
        reversed=""
        for item in $plan; do reversed="$item $reversed"; done
        for item in $reversed; do
            swap_out "${item%%/*}" "${item#*/}" || stuck="$stuck ${item#*/}"
        done
    fi
    sync -- "$dir" "$staging"
    [ -z "$stuck" ] || return 1
    # Renamed away first: a journal whose fresh directory is gone is settled.
    gone="$dir/.upgrade-done.${staging##*.}"
    move "$staging" "$gone" || { stuck=" ${staging##*/} ($why)"; return 1; }
    rm -rf -- "$gone"
    rm -f -- "$journal"
}

# Old entries that earlier versions of this script moved aside to $1 and
# never put back: an entry whose name is now empty goes back, as it may be
# its only copy.
put_back_from() {
    for entry in "$1"/* "$1"/.[!.]* "$1"/..?*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        [ -e "$dir/${entry##*/}" ] || [ -L "$dir/${entry##*/}" ] || move "$entry" "$dir/${entry##*/}" || :
    done
}

# Settles an installation that was cut off, then removes what runs cut off
# before their journal was written left behind.
recover() {
    found="" failure="" settled=""
    if [ -e "$journal" ] || [ -L "$journal" ]; then
        read_journal
        if [ -d "$staging" ]; then
            check_plan
            settle || fail "cannot undo the installation of version $version cut off in $dir:" \
                "cannot put back$stuck; the next run tries again"
        else
            settled=yes
        fi
        case $way in
            install) say "finished the installation of version $version cut off in $dir" ;;
            *) say "undid the installation of version $version cut off in $dir${failure:+ ($failure)}" ;;
        esac
        found=yes
    fi
    for leftover in "$dir"/.upgrade-new.* "$dir"/.upgrade-done.* "$dir"/.upgrade-journal.* \
        "$dir"/.upgrade-old.* "$dir"/.upgrade-config.*; do
        { [ -e "$leftover" ] || [ -L "$leftover" ]; } && [ -O "$leftover" ] || continue
        case $leftover in
            */.upgrade-old.*) [ -L "$leftover" ] || [ ! -d "$leftover" ] || put_back_from "$leftover" ;;
        esac
        rm -rf -- "$leftover" 2>/dev/null && found=yes
    done
    # A journal without its fresh directory was settled: only the tidying
    # up was left, and it goes last.
    [ -z "$settled" ] || rm -f -- "$journal"
    [ -n "$found" ] || [ -z "$recover_only" ] || say "nothing to recover in $dir"
}


# Takes the run's arguments, locks the installation and settles a run that
# was cut off; exits after that for --recover, and otherwise when there is
# no package.
start_run() {
    usage="usage: upgrade_install.sh PACKAGE INSTALL_DIR [RESTART_COMMAND], or --recover INSTALL_DIR"
    [ $# -ge 2 ] || fail "$usage"
    recover_only=""
    if [ "$1" = --recover ]; then
        [ $# -eq 2 ] || fail "$usage"
        recover_only=yes
    fi
    given=$1
    dir=$2
    # shellcheck disable=SC2034  # the recipe's restart step reads it
    restart=${3:-${UPGRADE_RESTART_COMMAND:-}}
    case $dir in -*) dir=./$dir ;; esac
    [ -d "$dir" ] && [ -w "$dir" ] && [ -r "$dir" ] && [ -x "$dir" ] ||
        fail "cannot write to the installation directory $dir"
    # Where every user may rename or remove the installation's entries, nothing
    # done here could keep them. A sticky directory (as /tmp) lets others only
    # make new names, and the swap is ready for that.
    [ -z "$(find -H "$dir" -prune -perm -0002 ! -perm -1000 -print)" ] ||
        fail "refusing to install into $dir: every user may write to it and it has no sticky bit"
    # One run at a time: another would take this one's fresh directory for a
    # leftover. The lock is on the directory itself, so it adds no file, and it
    # goes with the last process holding it, however that ends.
    if command -v flock >/dev/null 2>&1; then
        exec 9<"$dir"
        flock -n 9 || fail "another installation into $dir is still running"
    fi
    journal="$dir/.upgrade-journal"
    config="$dir/config.ini"
    recover
    [ -z "$recover_only" ] || exit 0

    shown=$(printable "$given")
    # "-x-1.2.tar.gz" (or "-") must reach tar, head and mv as a file, not an option.
    case $given in -*) package=./$given ;; *) package=$given ;; esac
    [ -f "$package" ] || fail "no package $shown"
}

# Refuses a package that is not a tar archive the installation can take
# whole; sets $compression, tar's option for it.
check_tar_package() {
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

    # A symbolic link may only lead to somewhere inside the installation: one
    # naming /etc/shadow or climbing out with "../.." would hand the host tool
    # whatever the machine holds there. Each target is read from the link's own
    # folder, the package's other links on the way followed as the kernel would
    # (up to its 40), since two links that each stay inside can lead out
    # together. Names and targets are as tar lists them, escapes and all, which
    # leaves every "/" and ".." as it is.
    outside=$(printf '%s\n' "$kinds" | MEMBERS=$members awk '
        function parts(path, out,    n, raw, i, k) {
            n = split(path, raw, "/")
            for (i = 1; i <= n; i++) if (raw[i] != "" && raw[i] != ".") out[++k] = raw[i]
            return k
        }
        function leads_out(name, target,    at, depth, rest, head, tail, inner, m, j, key, part, followed) {
            if (target ~ /^\//) return 1
            depth = parts(name, at) - 1
            tail = parts(target, rest)
            for (head = 1; head <= tail; ) {
                part = rest[head++]
                if (part == "..") { if (depth == 0) return 1; depth--; continue }
                at[++depth] = part
                key = at[1]
                for (j = 2; j <= depth; j++) key = key "/" at[j]
                if (!(key in link)) continue
                if (++followed > 40) return 0
                if (link[key] ~ /^\//) return 1
                depth--
                m = parts(link[key], inner)
                for (j = m; j >= 1; j--) rest[--head] = inner[j]
            }
            return 0
        }
        BEGIN { split(ENVIRON["MEMBERS"], names, "\n") }
        substr($0, 1, 1) == "l" && unread == "" {
            at = index($0, " " names[NR] " -> ")
            if (at == 0) { unread = names[NR]; next }
            n = parts(names[NR], p)
            key = p[1]
            for (j = 2; j <= n; j++) key = key "/" p[j]
            link[key] = substr($0, at + length(names[NR]) + 5)
            order[++count] = key
        }
        END {
            if (unread != "") { print unread " -> ?"; exit }
            for (i = 1; i <= count; i++)
                if (leads_out(order[i], link[order[i]])) { print order[i] " -> " link[order[i]]; exit }
        }')
    [ -z "$outside" ] || fail "refusing $shown: the link $(printable "$outside") points outside $dir"
}

# Makes $staging, the fresh directory in the installation, once entries
# can be exchanged there in one step: perl, the kernel and the file system
# must all allow it, or nothing is changed. An exchange of two directories
# must leave both, each holding what the other held.
make_staging() {
    staging=$(mktemp -d "$dir/.upgrade-new.XXXXXX") || fail "cannot make a directory in $dir"
    discard=$staging
    mkdir -- "$staging/a" "$staging/b" && : > "$staging/a/x" &&
        exchange "$staging/a" "$staging/b" && [ -e "$staging/b/x" ] && [ ! -e "$staging/a/x" ] ||
        fail "cannot exchange entries in one step in $dir${why:+ ($why)}; nothing was changed"
    rm -rf -- "$staging/a" "$staging/b"
}

# Unpacks the checked package into $staging. Owners, modes beyond the umask
# and extended attributes (file capabilities among them) stay the
# installer's own. tar's complaints are kept in memory: a file for them
# beside the fresh directory would have a name others can guess, and a link
# put there first would lead the shell to any file.
unpack_tar_package() {
    # shellcheck disable=SC2086  # $compression is one option or none
    if ! reason=$(tar $compression -xf "$package" -C "$staging" --no-same-owner --no-same-permissions \
            --no-xattrs --no-acls --no-selinux 2>&1 >/dev/null); then
        reason=$(printf '%s\n' "$reason" | head -n 1)
        fail "cannot unpack $shown: $(printable "$reason")"
    fi
}

# Takes the package's VERSION file out of $staging, and sets $version, when
# still empty, from its first line, or else from a package name ending in
# -VERSION.tar, -VERSION.tar.gz, -VERSION.tgz or -VERSION.tar.zst.
version_from_package() {
    cr=$(printf '\r')
    if [ -e "$staging/VERSION" ] || [ -L "$staging/VERSION" ]; then
        # The version comes from the package itself: through a link it could be
        # the first line of any file on the machine, and end up in a message.
        [ ! -L "$staging/VERSION" ] && [ -f "$staging/VERSION" ] ||
            fail "refusing $shown: its VERSION is not a regular file"
        if [ -z "$version" ]; then
            version=$(head -c 64 "$staging/VERSION" | head -n 1 | tr '\000' '?')
            version=${version%"$cr"}
        fi
        rm -f "$staging/VERSION"
    elif [ -z "$version" ]; then
        case ${given##*/} in
            *-*.tar.gz | *-*.tgz | *-*.tar.zst | *-*.tar)
                version=${given##*/}
                for suffix in .tar.gz .tgz .tar.zst .tar; do
                    case $version in *"$suffix") version=${version%"$suffix"}; break ;; esac
                done
                version=${version##*-} ;;
        esac
    fi
}

# Refuses a $version that config.ini could not hold: nothing in it may end
# its line there or mean anything to awk, the shell or a later reader, and
# the updater reads it with its line end into 15 bytes.
check_version() {
    cr=$(printf '\r')
    room=14
    [ -f "$config" ] && grep -q "$cr\$" "$config" && room=13
    case $version in
        "") fail "no usable version in $shown (UPGRADE_VERSION, a VERSION file, or a name ending in -VERSION.tar, .tar.gz, .tgz or .tar.zst)" ;;
        *[!0-9A-Za-z.+~_-]*) fail "no usable version in $shown: only letters, digits and . + ~ _ - may appear in it" ;;
    esac
    [ ${#version} -le $room ] || fail "version $version is longer than the $room bytes config.ini can hold"
}

# Writes $staging/config.ini: the installation's own, with the value line
# of its qmx_version block (the first line after the block name that is not
# a comment) set to $version, or the block added. Tokens are split at
# spaces only, as the updater reads them. The version goes through the
# environment: awk -v would turn a backslash sequence in it into a
# character.
write_config() {
    # The user's settings stay, whatever the package brings.
    rm -rf "$staging/config.ini"
    [ ! -e "$config" ] || [ -f "$config" ] || fail "$config is not a file; the previous version was kept"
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
        }' < "$current" > "$staging/config.ini"
    case $? in
        0) ;;
        3) fail "config.ini ends the qmx_version block before it starts; the previous version was kept" ;;
        *) fail "cannot write config.ini; the previous version was kept" ;;
    esac
    if [ -f "$config" ]; then chmod --reference="$config" "$staging/config.ini"; else chmod 644 "$staging/config.ini"; fi
}

# Puts every top-level entry of $staging in the installation, config.ini
# last, each exchanged with its old one in one step, and the old ones back
# when one cannot go in; the journal lets a cut-off run be finished or
# undone by the next. Only names the journal can hold are taken.
install_staged() {
    names=""
    for entry in "$staging"/* "$staging"/.[!.]* "$staging"/..?*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        name=${entry##*/}
        case $name in
            config.ini) continue ;;
            *[![:alnum:]._+-]*)
                fail "unsupported top-level name in the package: $(printable "$name"); the previous version was kept" ;;
        esac
        names="$names $name"
    done
    [ ! -e "$staging/config.ini" ] || names="$names config.ini"
    # Each entry by the inode of its new version, in the order of the swap.
    # shellcheck disable=SC2086  # the names hold no space and no pattern
    plan=$(cd -- "$staging" && stat -c '%i/%n' -- $names) ||
        fail "cannot read the unpacked package; the previous version was kept"
    # The new entries are on the disk before the journal points at them.
    find "$staging" ! -type l -exec sync -- {} + 2>/dev/null || sync -f -- "$staging" ||
        fail "cannot write the new files to the disk; the previous version was kept"
    way=install
    if ! write_journal; then
        rm -f -- "$journal"
        fail "cannot write the journal in $dir; the previous version was kept"
    fi
    # From here on the journal tells what is left; the next run settles it.
    discard=""
    settle || fail "$failure; cannot put back$stuck: the next run tries again" \
        "(or sh upgrade_install.sh --recover $dir)"
    [ -z "$failure" ] || fail "$failure; the previous version was kept"
    say "installed version $version into $dir"
}
