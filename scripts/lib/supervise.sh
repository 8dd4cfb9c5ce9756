# Runs a server in the background so that the calling script can pass stop signals on to it and
# clean up after it has stopped.
# shellcheck shell=bash

# supervise <command...>: runs the command and returns its exit status. INT or TERM sent to this
# shell reaches the command as TERM, once per signal: a background command of a script ignores
# INT. The caller's INT and TERM traps are restored afterwards.
supervise() {
  local child='' early=0 interrupted=0 status=0 saved_traps
  saved_traps=$(trap -p INT TERM)
  # Set before the start, so that no signal stops this shell under a running command.
  trap 'interrupted=1
        if [ -n "$child" ]; then kill -TERM "$child" 2>/dev/null || true; else early=1; fi' INT TERM
  "$@" &
  child=$!
  if [ "$early" = 1 ]; then
    kill -TERM "$child" 2>/dev/null || true
  fi
  # A trapped signal ends wait early with 128 + its number while the command still runs; waiting
  # again gives the command's own status (bash keeps it even once the command has been reaped).
  while :; do
    interrupted=0
    wait "$child" && status=0 || status=$?
    [ "$interrupted" = 1 ] || break
  done
  trap - INT TERM
  eval "$saved_traps"
  return "$status"
}
