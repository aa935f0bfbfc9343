#!/bin/sh
# Runs a command with an empty /var/tmp of its own: a private mount namespace
# with a fresh tmpfs there, gone when the last process in it ends. The
# service's lock files and socket live under /var/tmp, so end-to-end tests
# that each run this way can run side by side, and beside a service that runs
# on the machine. Needs root.
exec unshare --mount --propagation private \
  sh -c 'mount -t tmpfs -o mode=1777 vexa_var_tmp /var/tmp && exec "$@"' sh "$@"
