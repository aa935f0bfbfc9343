# Sourced by the benchmark and soak scripts. The service uses fixed paths
# under /var/tmp: run as root, run_isolated gives a command a private
# /var/tmp (a mount namespace with a temporary directory bound there), so it
# can run beside tests or another service; otherwise the shared one is used
# and no other service may run. The caller defines the array `cleanup` and
# removes what it lists on exit.

# Runs a command with /var/tmp private when possible.
run_isolated() {
  if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1; then
    local private_tmp
    private_tmp="$(mktemp -d /tmp/vexa_vartmp.XXXXXX)"
    cleanup+=("$private_tmp")
    unshare -m sh -c 'mount --bind "$1" /var/tmp && shift && exec "$@"' sh "$private_tmp" "$@"
  else
    "$@"
  fi
}

if [ "$(id -u)" -ne 0 ]; then
  echo "$(basename "$0"): not root, using the shared /var/tmp (no other service may run)"
fi
