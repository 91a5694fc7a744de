#!/bin/sh
# Runs the given command in new network and mount namespaces with loopback
# up. The namespaces it came from are passed on in QB_OUTER_NS, so the test
# can make sure it is not in them before it changes addresses or /etc/hosts.
set -eu
QB_OUTER_NS="$(readlink /proc/self/ns/net) $(readlink /proc/self/ns/mnt)"
export QB_OUTER_NS
exec unshare -n -m sh -c 'ip link set lo up && exec "$@"' sh "$@"
