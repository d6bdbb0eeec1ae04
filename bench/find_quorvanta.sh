# Sourced by the benchmark scripts that run the whole program. The caller sets `here` to its
# own folder (in the source tree bench/<area>/, in a build tree build/<preset>/bench/<area>/).

# bench_quorvanta NAME [PATH]: sets `bin` to the quorvanta binary to measure: PATH, else
# $QUORVANTA_BIN, else the build the script was placed in, the release build, the dev build
# (from the current folder). Without one the script NAME says so and ends with status 0.
bench_quorvanta() {
  local name=$1 c
  bin=${2:-${QUORVANTA_BIN:-}}
  if [ -z "$bin" ]; then
    for c in "$here/../../app/quorvanta" build/release/app/quorvanta build/dev/app/quorvanta; do
      if [ -x "$c" ]; then bin=$(cd "$(dirname "$c")" && pwd)/$(basename "$c"); break; fi
    done
  fi
  [ -n "$bin" ] && [ -x "$bin" ] || { echo "$name: no quorvanta binary"; exit 0; }
}

# bench_needs NAME PROGRAM...: ends the script NAME with status 0 and a note when a program is
# missing.
bench_needs() {
  local name=$1 p
  shift
  for p in "$@"; do
    command -v "$p" >/dev/null || { echo "$name: needs $p"; exit 0; }
  done
}
