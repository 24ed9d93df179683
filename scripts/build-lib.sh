# Shared by the scripts: configure and build one build directory.
# usage: korvan_build DIR BUILD_TYPE [extra cmake args...]
korvan_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Cache hits across checkouts in other directories (CI builds a fresh clone each time).
export CCACHE_BASEDIR="$korvan_top" CCACHE_NOHASHDIR=1
korvan_build() {
  local dir=$1 type=$2; shift 2
  local launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  if [ ! -f "$korvan_top/$dir/build.ninja" ]; then
    cmake -S "$korvan_top" -B "$korvan_top/$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${launcher[@]}" "$@" >/dev/null
  else
    cmake "$korvan_top/$dir" "$@" >/dev/null
  fi
  cmake --build "$korvan_top/$dir" -- -j"$(nproc)" ${KORVAN_NINJA_FLAGS:-}
}
