#!/usr/bin/env bash
# command_line_test.sh BIN VERSION
# kesh-volume and kesh-volume-ctl answer --version and --help and end, without
# opening a display, a bus or a file; kesh-volume with any other argument list
# still starts the application (which, given no display, fails noisily).
set -uo pipefail
bin=$1 version=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# An environment in which any start of GTK or GIO's bus would say so on stderr
# or leave something in the home folder.
run() {  # run NAME PROGRAM ARGS...: status, stdout and stderr into $tmp/NAME.*
  local name=$1; shift
  mkdir -p "$tmp/home"
  env -i HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/config" XDG_DATA_HOME="$tmp/home/data" \
    XDG_CACHE_HOME="$tmp/home/cache" DISPLAY=:1999 WAYLAND_DISPLAY=kesh-none \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" \
    timeout 10 "$@" >"$tmp/$name.out" 2>"$tmp/$name.err"
  echo $? >"$tmp/$name.status"
}
expect_answer() {  # expect_answer NAME: status 0, nothing on stderr, nothing written
  local name=$1
  [[ $(cat "$tmp/$name.status") == 0 ]] || fail "$name: exit status $(cat "$tmp/$name.status")"
  [[ ! -s "$tmp/$name.err" ]] || fail "$name: wrote to stderr: $(cat "$tmp/$name.err")"
  [[ -z $(ls -A "$tmp/home") ]] || fail "$name: left files: $(cd "$tmp/home" && find . -mindepth 1)"
  rm -rf "$tmp/home"
}
expect_contains() {  # expect_contains NAME TEXT...
  local name=$1; shift
  for text in "$@"; do
    grep -qF -- "$text" "$tmp/$name.out" || fail "$name: no \"$text\" in: $(cat "$tmp/$name.out")"
  done
}

run version "$bin/kesh-volume" --version
expect_answer version
[[ $(cat "$tmp/version.out") == "kesh-volume $version" ]] || fail "version: $(cat "$tmp/version.out")"

run help "$bin/kesh-volume" --help
expect_answer help
expect_contains help "Usage: kesh-volume" --check-update --login --preview --version --help \
  "kesh-volume-ctl up|down|mute [--fine]"

run ctl_version "$bin/kesh-volume-ctl" --version
expect_answer ctl_version
[[ $(cat "$tmp/ctl_version.out") == "kesh-volume-ctl $version" ]] ||
  fail "ctl_version: $(cat "$tmp/ctl_version.out")"

run ctl_help "$bin/kesh-volume-ctl" --help
expect_answer ctl_help
expect_contains ctl_help "kesh-volume-ctl up|down|mute [--fine]" --version --help "Exit status"

# An answer that cannot be written (a full disk) is a failure, not a silent success.
for answer in "kesh-volume --version" "kesh-volume --help" "kesh-volume-ctl --version" \
  "kesh-volume-ctl --help"; do
  read -r program arg <<<"$answer"
  env -i HOME="$tmp/home" timeout 10 "$bin/$program" "$arg" >/dev/full 2>"$tmp/full.err"
  status=$?
  [[ $status == 1 ]] || fail "$answer >/dev/full: exit status $status"
  grep -q "cannot write to standard output" "$tmp/full.err" ||
    fail "$answer >/dev/full: no message: $(cat "$tmp/full.err")"
  rm -rf "$tmp/home"
done

# Only the exact single argument is answered: these start the application.
for args in "--version extra" "extra --version" "--help --preview" "-h" "--VERSION"; do
  # shellcheck disable=SC2086
  run other "$bin/kesh-volume" $args
  status=$(cat "$tmp/other.status")
  [[ $status != 0 && ! -s "$tmp/other.out" ]] ||
    fail "kesh-volume $args answered (status $status): $(cat "$tmp/other.out")"
  grep -q "cannot open display" "$tmp/other.err" ||
    fail "kesh-volume $args did not try to start the application: $(cat "$tmp/other.err")"
  rm -rf "$tmp/home"
done

((failures == 0)) && echo "all command-line answers as expected"
exit $((failures > 0))
