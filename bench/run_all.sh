#!/usr/bin/env bash
# Runs every benchmark program of a build and prints one table: each benchmark's
# figure, its peer's figure measured in the same run, the ratio and the goal.
#
#   bench/run_all.sh [BUILD_DIR]      (default: build)
#
# The programs are the executables named bench_* in BUILD_DIR/bench or BUILD_DIR/bin.
# Two kinds are understood:
#  - Google Benchmark programs (they answer --help with --benchmark_filter): run with
#    JSON output; each benchmark's figure is its time per iteration, its ratio the
#    counter whose name holds "_vs_", and the peer's figure that time divided by the
#    ratio (the peer's time per iteration, measured in the same loop).
#  - the others print their own rows: RESULT<TAB>name<TAB>figure<TAB>peer<TAB>ratio<TAB>goal.
# Each program's whole output is kept in BUILD_DIR/bench-logs/<program>.log. A program
# that fails is a row saying so, and the script's exit code is 1; the others still run.
set -uo pipefail

build=${1:-build}
if [ ! -d "$build" ]; then
  echo "run_all.sh: no build directory $build (build first: ./setup.sh)" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
logs=$build/bench-logs
mkdir -p "$logs"
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT

# Goals of the Google Benchmark rows, by benchmark name; "-" where none is set.
goal_of() {
  case "$1" in
    bench_cache/BM_Prune/checked/100000/0/*) echo "<= 10 (x a plain read)" ;;
    bench_cache/BM_Prune/check/*) echo "<= 0.2 (of the prune)" ;;
    *) echo "-" ;;
  esac
}

# Rows from one program's Google Benchmark JSON: name, figure, peer, ratio, goal.
json_rows() {
  awk '
    function value(line) {
      sub(/^[^:]*:[ \t]*/, "", line); sub(/,[ \t]*$/, "", line); gsub(/"/, "", line); return line
    }
    function key(line) { sub(/^[ \t]*"/, "", line); sub(/".*/, "", line); return line }
    function flush() {
      if (name == "" || runtype == "aggregate") { name = ""; return }
      if (ratio != "" && ratio + 0 > 0) {
        printf "%s\t%.4g %s\t%.4g %s\t%.3f\n", name, real, unit, real / ratio, unit, ratio
      } else {
        printf "%s\t%.4g %s\t-\t-\n", name, real, unit
      }
      name = ""
    }
    /"benchmarks": \[/ { inside = 1; next }
    !inside { next }
    /^[ \t]*\{[ \t]*$/ { name = ""; ratio = ""; real = ""; unit = ""; runtype = ""; next }
    /^[ \t]*\},?[ \t]*$/ { flush(); next }
    /^[ \t]*"[^"]+":/ {
      k = key($0); v = value($0)
      if (k == "name") { name = v; sub(/\/manual_time$/, "", name) }
      else if (k == "run_type") runtype = v
      else if (k == "real_time") real = v
      else if (k == "time_unit") unit = v
      else if (k ~ /_vs_/ && ratio == "") ratio = v
    }
  ' "$1"
}

programs=()
for dir in "$build/bench" "$build/bin"; do
  for p in "$dir"/bench_*; do
    [ -f "$p" ] && [ -x "$p" ] && programs+=("$p")
  done
done
if [ ${#programs[@]} -eq 0 ]; then
  echo "run_all.sh: no benchmark programs in $build/bench or $build/bin" >&2
  exit 2
fi

status=0
for p in "${programs[@]}"; do
  name=$(basename "$p")
  log=$logs/$name.log
  echo "== $name (log: $log)" >&2
  # Each runs in the build's bench folder, so that its files lie on the build's disk.
  mkdir -p "$build/bench"
  if "$p" --help 2>&1 | grep -q -- '--benchmark_filter'; then
    json=$logs/$name.json
    if (cd "$build/bench" && "$p" --benchmark_format=json >"$json" 2>"$log"); then
      json_rows "$json" | while IFS=$'\t' read -r bench figure peer ratio; do
        printf '%s\t%s\t%s\t%s\t%s\n' "$name/$bench" "$figure" "$peer" "$ratio" "$(goal_of "$name/$bench")"
      done >>"$rows"
    else
      printf '%s\tFAILED (see %s)\t-\t-\t-\n' "$name" "$log" >>"$rows"
      status=1
    fi
  else
    if (cd "$build/bench" && "$p" >"$log" 2>&1); then
      grep '^RESULT	' "$log" | cut -f2- | while IFS=$'\t' read -r bench figure peer ratio goal; do
        printf '%s\t%s\t%s\t%s\t%s\n' "$name: $bench" "$figure" "$peer" "$ratio" "$goal"
      done >>"$rows"
    else
      printf '%s\tFAILED (see %s)\t-\t-\t-\n' "$name" "$log" >>"$rows"
      status=1
    fi
  fi
done

echo
awk -F '\t' '
  { for (i = 1; i <= 5; ++i) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  END {
    split("benchmark|figure|peer figure|ratio|goal", head, "|")
    for (i = 1; i <= 5; ++i) if (length(head[i]) > w[i]) w[i] = length(head[i])
    for (i = 1; i <= 5; ++i) printf "%-*s%s", w[i], head[i], i < 5 ? "  " : "\n"
    for (r = 1; r <= NR; ++r)
      for (i = 1; i <= 5; ++i) printf "%-*s%s", w[i], cell[r, i], i < 5 ? "  " : "\n"
  }
' "$rows"
exit $status
