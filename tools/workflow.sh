#!/usr/bin/env bash
# Runs CMake workflow presets on a Debian machine, first installing the packages each one needs
# and the machine lacks (through sudo when not root). Used by the README's commands and by CI.
#   tools/workflow.sh release      library, host stand-ins and reference host (Release)
#   tools/workflow.sh test         every test under ASan+UBSan with clang, and a short fuzz run
#                                  (without openocd the OpenOCD table is skipped, which it says at
#                                  its end; TARVIK_REQUIRE_OPENOCD=1 installs openocd and makes
#                                  the table's skip a failure)
#   tools/workflow.sh bench        the benchmarks (Google Benchmark), built and run
#   tools/workflow.sh windows      the mingw-w64 cross-build, unit tests under wine64, each test
#                                  case its own test (tests/wine_case.sh tries a case again only
#                                  when wine itself spoiled the run, and says so), one at a time:
#                                  wine's server fails now and then under several runs at once,
#                                  ending a run early or losing its exit status
set -euo pipefail
cd "$(dirname "$0")/.."

[ $# -gt 0 ] || { echo "usage: $0 release|test|bench|windows ..." >&2; exit 2; }

# Only a source that uses the crypto library makes it a requirement.
uses_gcrypt() { grep -rqs '#include <gcrypt.h>' host; }

packages_for() {
  local crypto="" openocd=""
  case "$1" in
    release) uses_gcrypt && crypto=libgcrypt20-dev; echo "cmake make g++ $crypto" ;;
    test)    uses_gcrypt && crypto=libgcrypt20-dev
             # The OpenOCD table runs where openocd is installed, and is skipped elsewhere unless
             # TARVIK_REQUIRE_OPENOCD (set by CI) asks for it: then openocd is needed.
             [ -z "${TARVIK_REQUIRE_OPENOCD:-}" ] || openocd=openocd
             # time: the input-bounds table reads each refusal's peak memory through it.
             echo "cmake make clang libclang-rt-14-dev libgtest-dev libgmock-dev time $crypto $openocd" ;;
    bench)   uses_gcrypt && crypto=libgcrypt20-dev; echo "cmake make g++ libbenchmark-dev $crypto" ;;
    windows) uses_gcrypt && crypto=libgcrypt-mingw-w64-dev
             echo "cmake make g++-mingw-w64-x86-64 wine64 googletest $crypto" ;;
    *) echo "unknown workflow '$1'" >&2; exit 2 ;;
  esac
}

need=()
for preset in "$@"; do
  pkgs=$(packages_for "$preset")
  for pkg in $pkgs; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || need+=("$pkg")
  done
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "$0: these Debian packages are missing: ${need[*]}" >&2
      echo "$0: installing them needs root or sudo, and this is neither: run it as root, or have" >&2
      echo "    root run 'apt-get install ${need[*]}' first" >&2
      exit 1
    fi
    sudo="sudo"
  fi
  echo "installing: ${need[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}"
fi

# As many build jobs as the machine has cores, unless the caller chose a number.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

for preset in "$@"; do
  start=$(date +%s)
  cmake --workflow --preset "$preset"
  echo "workflow $preset: $(( $(date +%s) - start )) s"
  if [ "$preset" = test ] && ! command -v openocd >/dev/null 2>&1; then
    echo "workflow test: the OpenOCD table (tarvik_host_openocd_svf) was skipped: openocd is not installed"
  fi
done
