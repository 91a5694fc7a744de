#!/bin/sh
# Runs the given command in new network and mount namespaces with loopback
# up and a /tmp of its own. The namespaces it came from are passed on in
# QB_OUTER_NS, so the test can make sure it is not in them before it changes
# addresses or /etc/hosts.
#
# The private /tmp keeps X servers apart: X socket files (/tmp/.X11-unix) and
# lock files live there, while the abstract X sockets that -displayfd looks at
# belong to the network namespace. With a shared /tmp, an Xvfb here could pick
# the display number that a server outside uses and take over its socket file
# or trip over its lock ("Server is already active").
set -eu
QB_OUTER_NS="$(readlink /proc/self/ns/net) $(readlink /proc/self/ns/mnt)"
export QB_OUTER_NS
exec unshare -n -m sh -c 'ip link set lo up && mount -t tmpfs -o mode=1777 qb-tmp /tmp && exec "$@"' sh "$@"
