#!/bin/sh
# tamvex_bench's command line: --help on standard output with status 0, every
# mistake refused with status 2 and a message that helps, before anything runs.
bench="$1"
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# expect STATUS PATTERN-IN-OUTPUT ARGS...: the status, and a pattern the
# output (standard output for status 0, the error output otherwise) holds.
expect() {
  status="$1"
  pattern="$2"
  shift 2
  out=$("$bench" "$@" 2>/dev/null)
  got=$?
  err=$("$bench" "$@" 2>&1 >/dev/null)
  [ "$got" -eq "$status" ] || fail "$* exited $got, not $status"
  if [ "$status" -eq 0 ]; then text="$out"; else text="$err"; fi
  printf '%s\n' "$text" | grep -q -- "$pattern" || fail "$* did not say '$pattern'; it said: $text"
  if [ "$status" -ne 0 ] && [ -n "$out" ]; then fail "$* printed on standard output: $out"; fi
}

expect 0 "unpaced " --help
expect 0 "aggregate " --help
expect 0 "taskset -c 0,1" --help
expect 0 "--machine" --help
expect 0 "--pinned" --help
expect 2 "the groups are: unpaced, paced, cpu, rtt, connect, aggregate, idle, memory" --only nosuch
expect 2 "unknown group 'nosuch'" --only rtt,nosuch
expect 2 "needs a group name" --only
expect 2 "1 to 31999" --size 0
expect 2 "1 to 31999" --size 32000
expect 2 "1 to 31999" --size 12x
expect 0 "--repeat N" --help
expect 2 "1 to 9 runs" --repeat 0
expect 2 "1 to 9 runs" --repeat 10
expect 2 "1 to 9 runs" --repeat two
expect 2 "needs a number of runs" --repeat
expect 2 "unknown option '--fast'" --fast
expect 2 "cannot write" --machine-file /nonexistent-directory/bench.txt

[ "$failures" -eq 0 ] && echo "all command-line cases passed"
[ "$failures" -eq 0 ]
