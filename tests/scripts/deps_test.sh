#!/usr/bin/env bash
# The set-up step of the README's commands (scripts/lib/deps.sh), against
# stand-ins for dpkg-query, apt-get, sudo and id on PATH: nothing is really
# installed.  Checks who installs what, that a user who cannot install gets
# the one apt-get line at once (before any build starts), and that the
# README's requirement line names every package.
#
#   bash tests/scripts/deps_test.sh
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "deps test: $*" >&2
  failures=$((failures + 1))
}

# The stand-ins.  $FAKE/installed lists the installed packages; each call of
# apt-get or sudo, and any cmake run, is logged to $FAKE/log.
fake=$work/bin
mkdir "$fake"
cat >"$fake/dpkg-query" <<'SH'
#!/usr/bin/env bash
pkg=${!#}
grep -qx -- "$pkg" "$FAKE/installed" && { printf 'install ok installed'; exit 0; }
echo "dpkg-query: no packages found matching $pkg" >&2
exit 1
SH
cat >"$fake/apt-get" <<'SH'
#!/usr/bin/env bash
echo "apt-get $*" >>"$FAKE/log"
[ "${FAKE_APT_FAILS:-}" = 1 ] && exit 100
if [ "$1" = install ]; then
  for word in "$@"; do
    case $word in install | -*) ;; *) echo "$word" >>"$FAKE/installed" ;; esac
  done
fi
exit 0
SH
cat >"$fake/sudo" <<'SH'
#!/usr/bin/env bash
if [ "${FAKE_SUDO:-}" != ok ]; then
  echo "sudo: a password is required" >&2
  exit 1
fi
[ "$1" = -n ] && shift
[ "$1" = true ] && exit 0
echo "sudo $*" >>"$FAKE/log"
exec "$@"
SH
cat >"$fake/id" <<'SH'
#!/usr/bin/env bash
echo "${FAKE_UID:-1000}"
SH
cat >"$fake/cmake" <<'SH'
#!/usr/bin/env bash
echo "cmake $*" >>"$FAKE/log"
exit 1
SH
chmod +x "$fake"/*
export FAKE=$work

. "$src/scripts/lib/deps.sh"
mapfile -t all < <(deps_packages all)
mapfile -t build < <(deps_packages build)

# setup INSTALLED-EXCEPT...: every package installed except those named.
setup() {
  : >"$work/log"
  printf '%s\n' "${all[@]}" | grep -vxF -f <(printf '%s\n' "$@" "") >"$work/installed" || true
}

# One row per case: name | uid | sudo | missing | kind | extra env | status |
# what apt-get/sudo must have been asked (log, "-" for nothing) | message.
while IFS='|' read -r name uid sudo missing kind extra want_rc want_log want_msg; do
  [ -n "$name" ] || continue
  # shellcheck disable=SC2086
  setup $missing
  rc=0
  env PATH="$fake:$PATH" FAKE_UID="$uid" FAKE_SUDO="$sudo" $extra \
    bash -c '. "$1"/scripts/lib/deps.sh; DEPS_PREFIX=t deps_ensure $2' _ "$src" "$kind" \
    >"$work/out" 2>"$work/err" || rc=$?
  log=$(tr '\n' ';' <"$work/log")
  [ -n "$log" ] || log=-
  [ "$rc" = "$want_rc" ] || fail "$name: status $rc, expected $want_rc ($(cat "$work/err"))"
  [[ $log == $want_log ]] || fail "$name: asked '$log', expected '$want_log'"
  [ -z "$want_msg" ] || grep -qF -- "$want_msg" "$work/err" ||
    fail "$name: no '$want_msg' in: $(cat "$work/err")"
  [ -s "$work/out" ] && fail "$name: wrote to standard output: $(cat "$work/out")"
done <<'CASES'
nothing missing|1000|no||test||0|-|
root installs the missing ones only|0|no|tmux python3-xarray|test||0|apt-get update -qq;apt-get install -y -qq tmux python3-xarray;|installing missing packages: tmux python3-xarray
sudo without a password installs|1000|ok|libgtest-dev|test||0|sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq;apt-get update -qq;sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev;apt-get install -y -qq libgtest-dev;|
no way to install: the line to run|1000|no|tmux python3-xarray|test||1|-|run: sudo apt-get install -y tmux python3-xarray
a failing install stops with the line|0|no|valgrind|check|FAKE_APT_FAILS=1|1|apt-get update -qq;|installing failed; run: sudo apt-get install -y valgrind
no install when asked not to|0|ok|python3-dask|test|TMCLIENT_NO_INSTALL=1|1|-|install them with: sudo apt-get install -y python3-dask
the demo needs no Python|1000|no|python3-numpy python3-pytest tmux|build||0|-|
the tests need Python's packages|1000|no|python3-netcdf4|test||1|-|apt-get install -y python3-netcdf4
the checks need clang's runtime|1000|no|libclang-rt-14-dev|check||1|-|apt-get install -y libclang-rt-14-dev
the benchmarks need perf|1000|no|linux-perf|bench||1|-|apt-get install -y linux-perf
an unknown kind|0|no||tests||2|-|unknown kind of packages: tests
CASES

# The README's commands stop at once, before building anything.
for script in test.sh demo.sh; do
  setup cmake python3-pytest
  rc=0
  (cd "$work" && env PATH="$fake:$PATH" FAKE_UID=1000 FAKE_SUDO=no bash "$src/scripts/$script") \
    >"$work/out" 2>"$work/err" || rc=$?
  [ "$rc" = 1 ] || fail "$script: status $rc, expected 1"
  if grep -q cmake "$work/log"; then fail "$script ran cmake before stopping: $(cat "$work/log")"; fi
  want="sudo apt-get install -y cmake"
  [ "$script" = test.sh ] && want+=" python3-pytest"
  grep -qF -- "run: $want" "$work/err" || fail "$script: no '$want' line in: $(cat "$work/err")"
done

# The README's requirement line names every package of every command.
requirements=$(sed -n '/^Requirements:/,/^$/p' "$src/README.md")
for pkg in "${all[@]}"; do
  grep -qw -- "$pkg" <<<"$requirements" || fail "the README's requirement line lacks $pkg"
done
# And the build list is a part of the test list.
mapfile -t test_list < <(deps_packages test)
for pkg in "${build[@]}"; do
  printf '%s\n' "${test_list[@]}" | grep -qx -- "$pkg" || fail "test lacks the build package $pkg"
done

[ "$failures" = 0 ] || exit 1
echo "deps test passed"
