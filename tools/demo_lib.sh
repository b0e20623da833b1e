# demo_lib.sh: what the demos share: a step's heading, and commands printed as they can
# be pasted into a shell before they run. Sourced, not run.

step() { printf '\n== %s\n' "$*"; }
# One word as it can be pasted into a shell: as it is when it holds nothing special,
# else in single quotes.
quote() {
  if [[ $1 =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then
    printf '%s' "$1"
  else
    printf "'%s'" "${1//\'/\'\\\'\'}"
  fi
}
# Prints a command as it can be pasted into a shell, then runs it.
run() {
  printf '$'
  for word in "$@"; do printf ' '; quote "$word"; done
  printf '\n'
  "$@"
}

