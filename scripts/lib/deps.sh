# The Debian packages each command needs, and the step that puts them in
# place.  Source this file, then
#
#   deps_packages KIND...
#       prints the packages the kinds need, one per line, each once.  Kinds:
#         build  the library, tmclient, tmdump and tmsim (scripts/demo.sh)
#         test   build + GoogleTest, the Python package's tests and what
#                they read and write (netCDF, xarray, dask), tmux for the
#                terminal tests (scripts/test.sh)
#         check  test + valgrind and clang with its fuzzing runtime
#                (.ci/run: scripts/valgrind.sh, scripts/fuzz.sh)
#         bench  build + Python's numpy for its figure, perf for profiles
#                (scripts/bench.sh)
#         all    every package above (the README's requirement line)
#   deps_missing PACKAGE...
#       prints those of the packages that are not installed.
#   deps_ensure KIND...
#       installs what the kinds need and is missing, through apt-get as
#       root or through sudo when it asks no password; otherwise, or when
#       the install fails, stops (returns 1) with the one apt-get line to
#       run.  Returns 0 at once when nothing is missing, and when the
#       machine has no dpkg (not a Debian system: nothing to check).
#       TMCLIENT_NO_INSTALL=1 reports what is missing without installing.
#
# Messages go to standard error, prefixed with DEPS_PREFIX (default: the
# script's name).

DEPS_BUILD=(cmake g++ make pkg-config libxml2-dev libncurses-dev)
DEPS_TEST=(libgtest-dev tmux libnetcdf-dev netcdf-bin
  python3-numpy python3-pytest python3-pandas python3-matplotlib python3-xarray python3-netcdf4
  python3-dask python3-distributed python3-setuptools python3-venv)
DEPS_CHECK=(valgrind clang libclang-rt-14-dev)
DEPS_BENCH=(python3-numpy linux-perf)

deps_say() { echo "${DEPS_PREFIX:-$(basename "$0")}: $*" >&2; }

deps_packages() {
  local kind list=()
  for kind in "$@"; do
    case $kind in
      build) list+=("${DEPS_BUILD[@]}") ;;
      test) list+=("${DEPS_BUILD[@]}" "${DEPS_TEST[@]}") ;;
      check) list+=("${DEPS_BUILD[@]}" "${DEPS_TEST[@]}" "${DEPS_CHECK[@]}") ;;
      bench) list+=("${DEPS_BUILD[@]}" "${DEPS_BENCH[@]}") ;;
      all) list+=("${DEPS_BUILD[@]}" "${DEPS_TEST[@]}" "${DEPS_CHECK[@]}" "${DEPS_BENCH[@]}") ;;
      *)
        deps_say "unknown kind of packages: $kind"
        return 2
        ;;
    esac
  done
  # Each once, in the order first named.
  local seen=" " pkg
  for pkg in "${list[@]}"; do
    [[ $seen == *" $pkg "* ]] && continue
    seen+="$pkg "
    echo "$pkg"
  done
}

deps_missing() {
  local pkg status
  for pkg in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ $status == *" installed" ]] || echo "$pkg"
  done
}

deps_ensure() {
  local wanted missing
  wanted=$(deps_packages "$@") || return 2
  if ! command -v dpkg-query >/dev/null 2>&1; then
    deps_say "no dpkg here: not checking for $(echo $wanted)"
    return 0
  fi
  # shellcheck disable=SC2086  # one package name per word
  missing=$(deps_missing $wanted)
  [ -n "$missing" ] || return 0
  missing=$(echo $missing)
  local line="sudo apt-get install -y $missing"
  if [ "${TMCLIENT_NO_INSTALL:-}" = 1 ]; then
    deps_say "missing packages: $missing"
    deps_say "install them with: $line"
    return 1
  fi
  local as=()
  if [ "$(id -u)" != 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true >/dev/null 2>&1; then
      as=(sudo -n)
    else
      deps_say "missing packages: $missing"
      deps_say "installing them needs root; run: $line"
      return 1
    fi
  fi
  deps_say "installing missing packages: $missing"
  # shellcheck disable=SC2086
  if ! "${as[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2 ||
    ! "${as[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >&2; then
    deps_say "installing failed; run: $line"
    return 1
  fi
  # shellcheck disable=SC2086
  missing=$(deps_missing $missing)
  if [ -n "$missing" ]; then
    deps_say "still missing after the install: $(echo $missing); run: $line"
    return 1
  fi
}
