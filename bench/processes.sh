# What a benchmark run starts, and its end. Sourced by the runs.
#
# Every process is started as a plain command (never a shell function, whose
# PID would be its subshell's), so that its PID is the program's own, and
# added to bench_pids; bench_end_all ends each by that PID and checks it gone.
bench_pids=()

# bench_end_all NAME NETNS...: ends what the run started and the run's own
# namespaces, with anything still in them (which is the run's too). Returns
# 1, naming the PIDs, when something was still running.
bench_end_all() {
  local who=$1 p n left=""
  shift
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${bench_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for p in "${bench_pids[@]}"; do kill -0 "$p" 2>/dev/null && left+=" $p"; done
  for n in "$@"; do
    for p in $(ip netns pids "$n" 2>/dev/null); do
      left+=" $p"
      kill -KILL "$p" 2>/dev/null || true
    done
  done
  for n in "$@"; do ip netns del "$n" 2>/dev/null || true; done
  if [ -n "$left" ]; then
    echo "$who: still running at exit:$left" >&2
    return 1
  fi
}
