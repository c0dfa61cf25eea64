# Sourced by the test commands (scripts/test.sh, scripts/tsan.sh): starts the
# servers the tests talk to (database, cache) in a private folder for the
# length of the run, stops them on every way out, and exports the
# environment that tells the tests where they are.
#
#   . scripts/test-env.sh
#   start_test_servers ROOT    ROOT: the checkout
start_test_servers() {
  local root=$1
  [ -f "$root/scripts/test-servers.sh" ] || return 0
  test_servers_state=$(mktemp -d /tmp/gnss-test-servers.XXXXXX)
  # shellcheck disable=SC2064  # the folder is fixed now, on purpose
  trap "bash '$root/scripts/test-servers.sh' stop '$test_servers_state' || true; rm -rf '$test_servers_state'" EXIT
  bash "$root/scripts/test-servers.sh" start "$test_servers_state"
  if [ -f "$test_servers_state/env" ]; then
    # shellcheck disable=SC1091
    set -a; . "$test_servers_state/env"; set +a
  fi
}
