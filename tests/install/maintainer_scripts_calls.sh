#!/usr/bin/env bash
# Runs the package's maintainer scripts as dpkg would on a live system, with
# stand-ins for deb-systemd-helper, deb-systemd-invoke, update-rc.d,
# invoke-rc.d and systemctl that only log their arguments, and prints, for
# each step, the calls made and what is left in /run, /var/log and
# /etc/init.d. Run inside a private mount namespace (unshare --mount), where
# /run, /var/log and /etc/init.d are empty tmpfs mounts, so that nothing of
# the machine is seen or touched.
# Usage: maintainer_scripts_calls.sh CONTROL_DIR INIT_SCRIPT WORK_DIR systemd|sysv|no-helpers
set -euo pipefail
control=$1 init_script=$2 work=$3 init=$4

for dir in /run /var/log /etc/init.d; do mount -t tmpfs tmpfs "${dir}"; done
[ "${init}" != systemd ] || mkdir -p /run/systemd/system
install -m 0755 "${init_script}" /etc/init.d/quorvel-service-manager

fakes="${work}/fakes"
mkdir -p "${fakes}"
if [ "${init}" = no-helpers ]; then
  # Only what the scripts need besides the helpers.
  for tool in sh rm chmod; do ln -sf "$(command -v "${tool}")" "${fakes}/${tool}"; done
  path="${fakes}"
else
  for helper in deb-systemd-helper deb-systemd-invoke update-rc.d invoke-rc.d systemctl; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "${helper}" "${work}" >"${fakes}/${helper}"
    chmod +x "${fakes}/${helper}"
  done
  path="${fakes}:${PATH}"
fi

# step SCRIPT ARGUMENTS...: runs it, then says what it called and left.
step() {
  : >"${work}/calls"
  echo "== $*"
  env -i PATH="${path}" "${control}/$1" "${@:2}" || echo "exit status $?"
  cat "${work}/calls"
  find /run /var/log /etc/init.d -mindepth 1 \( -path /run/systemd -o -path /run/mount \) -prune \
    -o -printf '%p %m\n' | sort
}

step postinst configure
step prerm remove
step postrm remove
# What a daemon that ran leaves for purge: its runtime directory, pid file and log.
mkdir -p /run/quorvel /var/log/quorvel
touch /run/quorvel/service-manager.names /run/quorvel-service-manager.pid \
  /var/log/quorvel/service-manager.log
rm /etc/init.d/quorvel-service-manager  # dpkg removes the conffile before purging
step postrm purge
