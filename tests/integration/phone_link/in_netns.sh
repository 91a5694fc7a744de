#!/bin/sh
# Runs the given command in new network and mount namespaces with loopback
# up and an X socket folder (/tmp/.X11-unix) of its own. The namespaces it came from are passed on in
# QB_OUTER_NS, so the test can make sure it is not in them before it changes
# addresses or /etc/hosts.
#
# The private socket folder keeps X servers apart: the abstract X sockets that
# -displayfd looks at belong to the network namespace, while the socket files
# live in /tmp/.X11-unix. With a shared folder, an Xvfb here could pick the
# display number that a server outside uses and take over its socket file.
# The lock files stay shared in /tmp, so servers skip each other's numbers;
# /tmp itself stays shared because the checkout or build may live under it.
set -eu
QB_OUTER_NS="$(readlink /proc/self/ns/net) $(readlink /proc/self/ns/mnt)"
export QB_OUTER_NS
exec unshare -n -m sh -c 'ip link set lo up && mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 qb-x11 /tmp/.X11-unix && exec "$@"' sh "$@"
