#!/bin/sh
# with_polkit.sh BUILD_DIR PROGRAM ARGS...: runs a test program that needs a
# real polkit (declared POLKIT in tests/CMakeLists.txt; CTest runs it and
# its discovery through here).
#
# As root, it installs BUILD_DIR (cmake --install, and its system component)
# into a fresh root-owned prefix T/prefix under /tmp, then, in private mount
# and PID namespaces, mounts a directory of actions (the system's and the
# prefix's policies) over /usr/share/polkit-1/actions and one holding a
# rules file over /etc/polkit-1/rules.d, starts a system bus of its own on a
# tmpfs over /run/dbus and polkitd on it, and runs PROGRAM ARGS with
#   UPGRADE_TEST_PREFIX=T/prefix
#   UPGRADE_POLKIT_ANSWER=T/answer  (yes, no or agent: what the
#                                     administrator answers; starts as yes)
#   UPGRADE_POLKIT_USER=upgrade-tester  (the account the rules answer for)
# and with no controlling terminal, so that no pkexec can ask for a
# password. When PROGRAM ends the namespace's processes end with it (the bus
# and polkitd, and anything left running), T is removed, and the wrapper
# exits with PROGRAM's status. Every run has its own namespaces and its own
# T, so any number may run at once.
#
# Where polkit cannot run here (not root, a program missing, no mounting in
# a new namespace) it runs PROGRAM with UPGRADE_POLKIT_SKIP set to one line
# saying why, for the program to skip its cases with; with
# UPGRADE_REQUIRE_POLKIT=1 (scripts/test as root) it fails instead, with
# that line.
#
# With --gtest_list_tests among ARGS (CTest's discovery) it only runs
# PROGRAM ARGS.
set -u
me=with_polkit.sh
account=upgrade-tester
polkitd=/usr/lib/polkit-1/polkitd

# Inside the namespaces (see the end): T, then PROGRAM ARGS.
inside() {
  dir=$1
  shift
  # The system's directories are hidden only here; the tmpfs makes the bus
  # socket and pid file at their usual places (pkexec, set-uid, takes no
  # bus address from its environment) our own.
  if ! { mount -t tmpfs -o mode=0755 tmpfs /run/dbus &&
    mount --bind "$dir/actions" /usr/share/polkit-1/actions &&
    mount --bind "$dir/rules" /etc/polkit-1/rules.d; }; then
    echo "$me: mounting the private polkit directories failed" >&2
    return 125
  fi
  unset DBUS_SYSTEM_BUS_ADDRESS
  dbus-daemon --system --fork || {
    echo "$me: the private system bus did not start" >&2
    return 125
  }
  # polkitd reads the actions and rules as it starts; it leaves root for
  # the polkitd account by itself.
  "$polkitd" --no-debug </dev/null >"$dir/polkitd.log" 2>&1 &
  polkitd_pid=$!
  if ! gdbus wait --system --timeout 20 org.freedesktop.PolicyKit1 >/dev/null 2>"$dir/wait.log"; then
    echo "$me: polkitd did not take org.freedesktop.PolicyKit1 on the private bus:" >&2
    cat "$dir/wait.log" "$dir/polkitd.log" >&2
    return 125
  fi

  UPGRADE_TEST_PREFIX=$dir/prefix
  UPGRADE_POLKIT_ANSWER=$dir/answer
  UPGRADE_POLKIT_USER=$account
  export UPGRADE_TEST_PREFIX UPGRADE_POLKIT_ANSWER UPGRADE_POLKIT_USER
  # In a session of its own, PROGRAM has no controlling terminal: pkexec's
  # textual agent cannot start, and asking for an agent fails at once.
  # The environment (ASAN_OPTIONS, UBSAN_OPTIONS, ...) passes through.
  setsid --wait "$@"
  status=$?
  if [ "$status" -ne 0 ] && [ -s "$dir/polkitd.log" ]; then
    echo "$me: polkitd said:" >&2
    cat "$dir/polkitd.log" >&2
  fi
  kill "$polkitd_pid" 2>/dev/null
  wait "$polkitd_pid" 2>/dev/null
  [ -r /run/dbus/pid ] && kill "$(cat /run/dbus/pid)" 2>/dev/null
  # What is left ends with this shell, the namespace's first process.
  return "$status"
}

if [ "${1-}" = --inside-namespaces ]; then
  shift
  inside "$@"
  exit
fi

if [ $# -lt 2 ]; then
  echo "usage: $me BUILD_DIR PROGRAM ARGS..." >&2
  exit 2
fi
build=$1
shift

for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done

# One line: why polkit cannot run here, or nothing.
why_not() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "needs root, to mount polkit's directories in a private namespace and run polkitd"
    return
  fi
  for tool in unshare setpriv setsid mount pkexec dbus-daemon gdbus; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "no $tool here (scripts/install-deps installs what polkit tests need)"
      return
    fi
  done
  if [ ! -x "$polkitd" ]; then
    echo "no $polkitd here (scripts/install-deps installs polkitd)"
    return
  fi
  for d in /usr/share/polkit-1/actions /etc/polkit-1/rules.d; do
    if [ ! -d "$d" ]; then
      echo "no directory $d to mount over (is polkitd installed?)"
      return
    fi
  done
  for user in "$account" polkitd; do
    if ! getent passwd "$user" >/dev/null; then
      echo "no account $user (scripts/install-deps makes upgrade-tester; polkitd's package makes polkitd)"
      return
    fi
  done
  # The system bus's directory, as dbus makes it at boot; where no bus has
  # run it may be missing, and a tmpfs needs it to mount on.
  [ -d /run/dbus ] || mkdir -p /run/dbus 2>/dev/null
  if ! err=$(unshare --mount --pid --fork --kill-child --mount-proc --propagation private \
    mount -t tmpfs tmpfs /run/dbus 2>&1); then
    echo "cannot mount in a private namespace here: $(printf '%s\n' "$err" | head -n 1)"
    return
  fi
}

reason=$(why_not)
if [ -n "$reason" ]; then
  if [ "${UPGRADE_REQUIRE_POLKIT:-}" = 1 ]; then
    echo "$me: polkit tests cannot run, and UPGRADE_REQUIRE_POLKIT=1: $reason" >&2
    exit 125
  fi
  UPGRADE_POLKIT_SKIP=$reason
  export UPGRADE_POLKIT_SKIP
  exec "$@"
fi

# A process's start time, which tells it from a later one with its pid.
started() {
  sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d ' ' -f 20
}

# What a wrapper killed outright (CTest's timeout kills the whole process
# group) left behind: everything it started died with it, and its T is
# removed here, by a later run.
for old in /tmp/upgrade-polkit.*; do
  if [ -d "$old" ] && [ ! -L "$old" ] && [ "$(stat -c %u "$old")" = 0 ] &&
    read -r pid start <"$old/owner" 2>/dev/null && [ "$(started "$pid")" != "$start" ]; then
    rm -rf "$old"
  fi
done

umask 022
t=$(mktemp -d /tmp/upgrade-polkit.XXXXXX) || exit 125
echo "$$ $(started $$)" >"$t/owner"
inner=""
# Interrupted, we end the namespace (unshare blocks SIGTERM and SIGINT
# while it waits, hence SIGKILL; its --kill-child takes everything in the
# namespace along) and remove T.
cleanup() {
  [ -n "$inner" ] && kill -KILL "$inner" 2>/dev/null
  rm -rf "$t"
}
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap 'cleanup; exit 129' HUP

fail() {
  echo "$me: $1" >&2
  cleanup
  exit 125
}

chmod 0755 "$t" || fail "cannot make $t readable"
mkdir -m 0755 "$t/actions" "$t/rules" || fail "cannot make $t's directories"
# The installation, and in the same prefix the machine's part: the
# privileged installer and its action.
for component in "" system; do
  if ! log=$("${CMAKE:-cmake}" --install "$build" --prefix "$t/prefix" ${component:+--component "$component"} 2>&1); then
    printf '%s\n' "$log" >&2
    fail "cmake --install $build ${component:+--component $component }failed"
  fi
done
# Root's alone, as a system-wide installation is.
{ chown -R root:root "$t/prefix" && chmod -R go-w "$t/prefix"; } || fail "cannot make $t/prefix root's"

# The system's actions (pkexec's own among them), then the prefix's, which
# replace any of the same name. A build without a policy installs none.
for policy in /usr/share/polkit-1/actions/*.policy "$t"/prefix/share/polkit-1/actions/*.policy; do
  [ -f "$policy" ] || continue
  cp "$policy" "$t/actions/" || fail "cannot copy $policy"
done
chmod 0644 "$t"/actions/* 2>/dev/null

# The administrator's answer, read anew at each check: polkit.spawn runs as
# polkitd, which reads T/answer (tests/support/polkit_session.h rewrites it).
{ printf 'yes\n' >"$t/answer" && chmod 0644 "$t/answer"; } || fail "cannot write $t/answer"
# "held": the answer comes down T/release once the test writes it there, so
# that a test can see what the updater shows while the desktop would ask.
{ mkfifo -m 0644 "$t/release"; } || fail "cannot make $t/release"
cat >"$t/rules/00-upgrade-test.rules" <<EOF || fail "cannot write the rules"
// Written by tests/polkit/with_polkit.sh for one test program's run.
polkit.addRule(function(action, subject) {
  if (action.id == "org.upgrade.root-install" && subject.user == "$account") {
    var a = polkit.spawn(["/bin/cat", "$t/answer"]).trim();
    if (a == "held") a = polkit.spawn(["/bin/cat", "$t/release"]).trim();
    if (a == "yes") return polkit.Result.YES;
    if (a == "no") return polkit.Result.NO;
    return polkit.Result.AUTH_ADMIN;
  }
});
EOF
chmod 0644 "$t/rules/00-upgrade-test.rules"

# In the background, so that a signal to us reaches the trap; the program
# keeps our standard input. Should we die outright, unshare gets SIGKILL
# (setpriv --pdeathsig), and so the namespace ends with us.
setpriv --pdeathsig KILL unshare --mount --pid --fork --kill-child --mount-proc --propagation private \
  /bin/sh "$0" --inside-namespaces "$t" "$@" <&0 &
inner=$!
wait "$inner"
status=$?
inner=""
rm -rf "$t"
exit "$status"
