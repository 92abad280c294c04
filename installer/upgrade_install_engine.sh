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
# The version of the installation being replaced, the entries a rollback
# takes out, and the host tool's process once it is started again.
previous="" taken="" started=""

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

# The journal names the fresh directory (or, for a rollback, the kept
# release), the version it installs, the version to keep as the previous
# installation (when known), the way to go ("install", or "rollback" once
# the installation has turned back), in $taken each entry to take out by
# the inode it has now, and in $plan each top-level entry by the inode of
# its new version: whether a name holds that inode tells, after a cut,
# whether it was swapped. Written whole beside the journal, on the disk,
# then renamed over it.
write_journal() {
    tmp=$(mktemp "$dir/.upgrade-journal.XXXXXX") || return 1
    {
        printf '%s\nversion %s\nstaging %s\nway %s\n' "$journal_head" "$version" \
            "${staging#"$dir/"}" "$way"
        [ -z "$previous" ] || printf 'previous %s\n' "$previous"
        for item in $taken; do printf 'added %s %s\n' "${item%%/*}" "${item#*/}"; done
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
    version="" previous="" staging="" way="" plan="" taken="" bad=""
    {
        read -r line && [ "$line" = "$journal_head" ] || bad=yes
        while read -r key first second; do
            case $key/$first/$second in
                version/*/) version=$first ;;
                previous/*/) previous=$first ;;
                staging/*/) staging=$dir/$first ;;
                way/install/ | way/rollback/) way=$first ;;
                entry/*/?* | added/*/?*) case $first/$second in
                        *[!0-9]*/* | */*[![:alnum:]._+-]* | */. | */..) bad=yes ;;
                        *) if [ "$key" = entry ]; then plan="$plan $first/$second"
                            else taken="$taken $first/$second"; fi ;;
                    esac ;;
                *) bad=yes ;;
            esac
        done
    } < "$journal"
    case $version in "" | *[!0-9A-Za-z.+~_-]*) bad=yes ;; esac
    case $previous in *[!0-9A-Za-z.+~_-]*) bad=yes ;; esac
    case ${staging#"$dir/"} in
        .upgrade-new.*[!0-9A-Za-z._-]*) bad=yes ;;
        .upgrade-new.?* | .upgrade-previous/release) ;;
        *) bad=yes ;;
    esac
    [ -z "$bad" ] && [ -n "$way" ] && [ -n "$plan" ] ||
        fail "cannot recover: $journal is not a journal of this script"
    if [ "$staging" = "$kept/release" ]; then
        # A rollback swaps with the kept release itself, which no run removes.
        { [ -d "$kept" ] && [ ! -L "$kept" ] && [ -O "$kept" ] && [ -d "$staging" ]; } ||
            fail "cannot recover: the kept release that $journal names is gone; nothing was changed"
    fi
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

# Takes entry $2 (inode $1), which the release rolled back had added, out
# of the installation into the kept release, unless it is out already.
take_out() {
    has_inode "$staging/$2" "$1" && return 0
    has_inode "$dir/$2" "$1" || { why="it is gone"; return 1; }
    move "$dir/$2" "$staging/$2"
}

# Puts entry $2 (inode $1) that take_out took out back in its place.
put_back() {
    has_inode "$staging/$2" "$1" || return 0
    move "$staging/$2" "$dir/$2"
}

# Whether each entry of the plan is either in its place or in the fresh
# directory: after anything else, nobody can tell how far the cut-off
# installation went.
check_plan() {
    for item in $taken $plan; do
        has_inode "$dir/${item#*/}" "${item%%/*}" || has_inode "$staging/${item#*/}" "${item%%/*}" ||
            fail "cannot recover: the new ${item#*/} that $journal names is gone; nothing was changed"
    done
}

# Takes every entry the journal's way: "install" takes out the entries to
# take out and swaps the new ones in, config.ini last and only once the
# others are on the disk, and turns back (saying why in $failure) when one
# cannot go; "rollback" puts the old ones back, config.ini first. Then what
# was swapped out is kept as the previous installation (or goes), and the
# journal last: while anything is left, the journal tells of it. Returns 1
# with the names that could not be put back in $stuck; both then stay for
# the next run.
settle() {
    failure=""
    if [ "$way" = install ]; then
        for item in $taken; do
            take_out "${item%%/*}" "${item#*/}" && continue
            failure="cannot take out ${item#*/} ($why)"
            way=rollback
            write_journal || :
            break
        done
    fi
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
        for item in $taken; do
            put_back "${item%%/*}" "${item#*/}" || stuck="$stuck ${item#*/}"
        done
    fi
    sync -- "$dir" "$staging"
    [ -z "$stuck" ] || return 1
    if [ "$staging" = "$kept/release" ]; then
        settle_kept || return 1
    elif [ "$way" = install ]; then
        keep_previous || return 1
    else
        discard_staging || return 1
    fi
    rm -f -- "$journal"
    # Turned back, a rollback's config.ini is in the kept release again, and
    # the journal names it until it is gone.
    [ "$staging" != "$kept/release" ] || rm -f -- "$staging/config.ini"
}

# Removes the fresh directory, renamed away first: a journal whose fresh
# directory is gone is settled.
discard_staging() {
    gone="$dir/.upgrade-done.${staging##*.}"
    move "$staging" "$gone" || { stuck=" ${staging##*/} ($why)"; return 1; }
    rm -rf -- "$gone"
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
        task="the installation of"
        [ "$staging" != "$kept/release" ] || task="the rollback to"
        if [ -d "$staging" ]; then
            check_plan
            settle || fail "cannot undo $task version $version cut off in $dir:" \
                "cannot put back$stuck; the next run tries again"
        else
            # Cut while the previous installation was being kept: it is kept.
            keep=$dir/.upgrade-keep.${staging##*.}
            if [ "$way" = install ] && [ -n "$previous" ] && [ -d "$keep/release" ] &&
                [ ! -L "$keep" ] && [ -O "$keep" ]; then
                discard_kept && finish_keep || :
            fi
            settled=yes
        fi
        case $way in
            install) say "finished $task version $version cut off in $dir" ;;
            *) say "undid $task version $version cut off in $dir${failure:+ ($failure)}" ;;
        esac
        found=yes
    fi
    for leftover in "$dir"/.upgrade-new.* "$dir"/.upgrade-done.* "$dir"/.upgrade-journal.* \
        "$dir"/.upgrade-old.* "$dir"/.upgrade-config.* "$dir"/.upgrade-keep.*; do
        { [ -e "$leftover" ] || [ -L "$leftover" ]; } && [ -O "$leftover" ] || continue
        case $leftover in
            */.upgrade-old.*) [ -L "$leftover" ] || [ ! -d "$leftover" ] || put_back_from "$leftover" ;;
        esac
        rm -rf -- "$leftover" 2>/dev/null && found=yes
    done
    # A journal without its fresh directory was settled: only the tidying
    # up was left, and it goes last.
    [ -z "$settled" ] || rm -f -- "$journal"
    tidy_kept
    [ -n "$found" ] || [ -z "$recover_only" ] || say "nothing to recover in $dir"
}

# ---- The kept previous installation ------------------------------------
#
# $kept, .upgrade-previous in the installation, holds what the last
# installation (or rollback) swapped out: release/ with the old top-level
# entries, an empty .upgrade-added.NAME in it for each NAME the newer release
# added, and version, the one line of the version it was at, written last.
# Without version it is incomplete, and goes; config.ini is never kept.

# The reserve a file system of $1 bytes keeps free, in bytes, by the rule
# the updater's downloads keep: 1 % of it, at least 64 MiB yet never more
# than 10 % of it, and at most 1 GiB.
disk_reserve_of() {
    awk -v size="$1" 'BEGIN {
        share = int(size / 100) * 1
        floor = 64 * 1048576
        if (floor > int(size / 100) * 10) floor = int(size / 100) * 10
        reserve = share > floor ? share : floor
        if (reserve > 1073741824) reserve = 1073741824
        printf "%.0f\n", reserve
    }'
}

# Whether $1 more bytes fit on the installation's file system above its
# reserve. One that cannot be measured is not held back, as in the updater.
keeps_reserve() {
    # shellcheck disable=SC2046  # two numbers, or none
    set -- "$1" $(df -Pk -- "$dir" 2>/dev/null | awk 'NR == 2 { print $2, $4 }')
    [ $# -eq 3 ] || return 0
    awk -v need="$1" -v free="$3" -v reserve="$(disk_reserve_of $(($2 * 1024)))" \
        'BEGIN { exit !(free * 1024 - need >= reserve) }'
}

# The version config.ini names, as the updater reads it, or "" when it
# names none this script could have written.
installed_version() {
    [ -f "$config" ] || return 0
    named=$(awk '
        { token = $0; sub(/^ +/, "", token); sub(/ .*/, "", token); sub(/\r$/, "", token) }
        token ~ /^#/ { next }
        index(token, "qmx_version_end") { exit }
        index(token, "qmx_version") { block = 1; next }
        block { print token; exit }' < "$config")
    case $named in "" | *[!0-9A-Za-z.+~_-]*) named="" ;; esac
    [ ${#named} -le 14 ] || named=""
    printf '%s' "$named"
}

# Writes $2 as the version of the kept installation in directory $1: beside
# its name, on the disk, renamed into place, the directory on the disk.
write_kept_version() {
    tmp=$(mktemp "$1/.version.XXXXXX") || { why="cannot write in $1"; return 1; }
    if printf '%s\n' "$2" > "$tmp" && chmod 0644 "$tmp" && sync -- "$tmp" && move "$tmp" "$1/version" &&
        sync -- "$1"; then
        return 0
    fi
    rm -f -- "$tmp"
    why="cannot write $1/version"
    return 1
}

# Removes the kept previous installation, its version first, so that a cut
# leaves one plainly incomplete. Returns 1 with the reason in $why when it
# cannot: another user's is left as it is.
discard_kept() {
    [ -e "$kept" ] || [ -L "$kept" ] || return 0
    if [ -L "$kept" ] || [ ! -d "$kept" ]; then
        rm -f -- "$kept" || { why="cannot remove it"; return 1; }
        return 0
    fi
    [ -O "$kept" ] || { why="it is another user's"; return 1; }
    { rm -f -- "$kept/version" && sync -- "$kept"; } || { why="cannot remove its version"; return 1; }
    gone=$(mktemp -d "$dir/.upgrade-done.XXXXXX") || { why="cannot make a directory in $dir"; return 1; }
    move "$kept" "$gone" || { rmdir -- "$gone"; return 1; }
    rm -rf -- "$gone"
}

# Marks in $staging each entry of the plan that has no old one there: the
# release swapped in added it, and a rollback takes it out again. Marks
# left from before go; the same marks come of every run over the same state.
mark_added() {
    rm -f -- "$staging"/.upgrade-added.*
    for item in $plan; do
        name=${item#*/}
        [ "$name" != config.ini ] || continue
        [ -e "$staging/$name" ] || [ -L "$staging/$name" ] && continue
        { : > "$staging/.upgrade-added.$name" && chmod 0644 "$staging/.upgrade-added.$name"; } ||
            { why="cannot mark $name"; return 1; }
    done
    sync -- "$staging"
}

# Removes what the installation swapped out, saying why it is not kept
# when $1 tells.
keep_none() {
    discard_staging || return 1
    [ -z "${1:-}" ] || say "$1"
}

# Once an installation is in: what it swapped out, in $staging, becomes the
# kept previous installation at version $previous, in place of the one kept
# before, which goes first. None is kept when that version is unknown (a
# first installation has nothing to go back to), nor, saying so, when the
# one before cannot go or keeping it would leave less than the disk's
# reserve free. Every step can be taken again after a
# cut, and the last, in finish_keep, is also taken by the recovery.
keep_previous() {
    rm -rf -- "$staging/config.ini"
    [ -n "$previous" ] || { keep_none; return; }
    mark_added || { keep_none "cannot keep the previous installation ($why): it is not kept"; return; }
    discard_kept ||
        { keep_none "cannot remove the installation kept in $kept ($why): the previous one is not kept"; return; }
    # Kept, it holds on to the disk what the installation would have freed.
    keeps_reserve 0 || { keep_none "no room to keep the previous installation: it is not kept."; return; }
    keep=$dir/.upgrade-keep.${staging##*.}
    rm -rf -- "$keep"
    if ! { mkdir -- "$keep" && chmod 0755 "$keep" && chmod 0700 "$staging" && move "$staging" "$keep/release"; }; then
        rm -rf -- "$keep"
        keep_none "cannot keep the previous installation in $dir: it is not kept"
        return
    fi
    finish_keep
}

# Gives $keep its version and puts it in place of the kept installation.
finish_keep() {
    if write_kept_version "$keep" "$previous" && move "$keep" "$kept" && sync -- "$dir"; then
        return 0
    fi
    rm -rf -- "$keep"
    say "cannot keep the previous installation ($why): it is not kept"
}

# Ends a rollback once every entry is where its way takes it: forward, the
# release it swapped out is the kept one now, at $previous; turned back,
# the kept one is at $version again.
settle_kept() {
    if [ "$way" = install ]; then
        mark_added && write_kept_version "$kept" "$previous"
    else
        write_kept_version "$kept" "$version"
    fi && return 0
    stuck=" $kept ($why)"
    return 1
}

# What a kept installation holds at rest: a complete one, or none. One
# without its version was cut off while it went, and goes now, except in a
# rollback, which refuses it rather than remove it.
tidy_kept() {
    [ -d "$kept" ] && [ ! -L "$kept" ] && [ -O "$kept" ] || return 0
    rm -f -- "$kept"/.version.*
    if [ -e "$kept/version" ] || [ -L "$kept/version" ]; then
        [ ! -d "$kept/release" ] || [ -L "$kept/release" ] || rm -f -- "$kept/release/config.ini"
    elif [ -z "$rollback_only" ]; then
        discard_kept || :
        found=yes
    fi
}

# Refuses a kept installation this run cannot trust or use: a link,
# another user's, one others may change, one without its version or with
# a version that is none; sets $version to the one it names.
check_kept() {
    refused="refusing to roll back: $kept"
    [ -e "$kept" ] || [ -L "$kept" ] || fail "no previous installation is kept: nothing to roll back to."
    [ ! -L "$kept" ] || fail "$refused is a symbolic link; nothing was changed"
    [ -d "$kept" ] || fail "$refused is not a directory; nothing was changed"
    [ -O "$kept" ] || fail "$refused is another user's; nothing was changed"
    [ -e "$kept/version" ] || [ -L "$kept/version" ] ||
        fail "the previous installation kept in $kept is incomplete (it has no version): nothing to roll back to."
    for part in release version; do
        [ ! -L "$kept/$part" ] || fail "$refused/$part is a symbolic link; nothing was changed"
        [ -O "$kept/$part" ] || fail "$refused/$part is another user's; nothing was changed"
    done
    [ -d "$kept/release" ] && [ -f "$kept/version" ] || fail "$refused is not this script's; nothing was changed"
    writable=$(find "$kept" "$kept/release" "$kept/version" -prune -perm /022 -print | head -n 1)
    [ -z "$writable" ] || fail "refusing to roll back: others may change $(printable "$writable"); nothing was changed"
    # One line and nothing else: the file is the version and its line end.
    version=$(head -c 64 "$kept/version" | head -n 1)
    [ "$(wc -c < "$kept/version")" -eq $((${#version} + 1)) ] || version=""
    case $version in "" | *[!0-9A-Za-z.+~_-]*) version="" ;; esac
    [ -n "$version" ] && [ ${#version} -le 14 ] ||
        fail "$refused/version names no version; nothing was changed"
}

# Swaps the kept previous installation back in, under the journal like an
# installation: config.ini gets its version, and the release it replaces is
# kept in its place, so that the next rollback undoes this one. Says what it
# did unless $1 is "quietly".
roll_back() {
    check_kept
    previous=$(installed_version)
    [ -n "$previous" ] || fail "config.ini names no version to keep; nothing was changed"
    staging=$kept/release
    names="" taken=""
    for entry in "$staging"/* "$staging"/.[!.]* "$staging"/..?*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        name=${entry##*/}
        case $name in
            config.ini) continue ;;
            .upgrade-added.*) name=${name#.upgrade-added.} ;;
        esac
        case $name in
            .upgrade-* | *[![:alnum:]._+-]* | . | ..)
                fail "the kept previous installation holds an unsupported name:" \
                    "$(printable "${entry##*/}"); nothing was changed" ;;
        esac
        if [ "$name" = "${entry##*/}" ]; then
            names="$names $name"
        elif [ -e "$dir/$name" ] || [ -L "$dir/$name" ]; then
            taken="$taken $(stat -c %i -- "$dir/$name")/$name" || fail "cannot read $dir/$name"
        fi
    done
    write_config
    # shellcheck disable=SC2086  # the names hold no space and no pattern
    if ! plan=$(cd -- "$staging" && stat -c '%i/%n' -- $names config.ini) ||
        ! sync -- "$staging/config.ini" "$staging"; then
        rm -f -- "$staging/config.ini"
        fail "cannot write config.ini; nothing was changed"
    fi
    way=install
    if ! write_journal; then
        rm -f -- "$journal" "$staging/config.ini"
        fail "cannot write the journal in $dir; nothing was changed"
    fi
    # The kept installation is being replaced: while it is, it has no version.
    rm -f -- "$kept/version"
    sync -- "$kept"
    settle || fail "$failure; cannot put back$stuck: the next run tries again" \
        "(or sh upgrade_install.sh --recover $dir)"
    [ -z "$failure" ] || fail "$failure; version $previous was kept"
    [ "${1:-}" = quietly ] ||
        say "rolled back to version $version in $dir; version $previous is kept, to roll back to"
}

# Starts the host tool's program, when one was given; its process is
# $started. Without the engine's lock (file descriptor 9): the host tool
# outlives this run. A recipe that starts its host tool otherwise defines
# its own restart_host_tool after sourcing this file.
restart_host_tool() {
    [ -n "$restart" ] || return 0
    case $restart in /*) program=$restart ;; *) program=$dir/$restart ;; esac
    [ -f "$program" ] && [ -x "$program" ] || fail "cannot start $program: not an executable file"
    nohup "$program" 9<&- >/dev/null 2>&1 &
    started=$!
    say "started $program again"
}

# Whether process $1, a child of this run, has not ended.
running() {
    { read -r stat < "/proc/$1/stat"; } 2>/dev/null || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

# For $1 seconds watches the host tool restart_host_tool started; when it
# ends with a failure meanwhile, rolls the installation back to the kept
# previous one, starts that one's host tool (unwatched) and ends the run
# with status 1. 0 seconds: nothing is watched.
watch_host_tool() {
    case $1 in "" | *[!0-9]*) fail "watch_seconds is $(printable "$1"), not a number of seconds" ;; esac
    [ "$1" -gt 0 ] && [ -n "$started" ] || return 0
    ticks=$(($1 * 10))
    while [ "$ticks" -gt 0 ] && running "$started"; do
        sleep 0.1
        ticks=$((ticks - 1))
    done
    ! running "$started" || return 0
    status=0
    wait "$started" || status=$?
    [ "$status" -ne 0 ] || return 0
    [ -e "$kept/version" ] ||
        fail "the restarted host tool failed within $1 seconds, and no previous installation is kept to roll back to."
    roll_back quietly
    say "the restarted host tool failed within $1 seconds: rolled back to $version." >&2
    restart_host_tool
    exit 1
}


# Takes the run's arguments, locks the installation and settles a run that
# was cut off; exits after that for --recover, and otherwise when there is
# no package.
start_run() {
    usage="usage: upgrade_install.sh PACKAGE INSTALL_DIR [RESTART_COMMAND],"
    usage="$usage --rollback INSTALL_DIR [RESTART_COMMAND], or --recover INSTALL_DIR"
    [ $# -ge 2 ] || fail "$usage"
    recover_only="" rollback_only=""
    case $1 in
        --recover) [ $# -eq 2 ] || fail "$usage"; recover_only=yes ;;
        --rollback) [ $# -le 3 ] || fail "$usage"; rollback_only=yes ;;
    esac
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
    kept="$dir/.upgrade-previous"
    recover
    [ -z "$recover_only" ] || exit 0
    if [ -n "$rollback_only" ]; then
        roll_back
        restart_host_tool
        exit 0
    fi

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

    # The kept previous installation would go once this one is in: where the
    # release would not fit beside it, it goes first.
    unpacked=$(printf '%s\n' "$kinds" | awk '{ size += $3 } END { printf "%.0f\n", size }')
    if [ -e "$kept" ] && ! keeps_reserve "$unpacked"; then
        discard_kept && say "no room for the release beside the kept previous installation: it goes first."
    fi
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
            *[![:alnum:]._+-]* | .upgrade-*)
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
    previous=$(installed_version)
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
