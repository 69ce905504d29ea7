#!/usr/bin/env bash
# Builds the Debian package from the build directory, checks its control
# fields and where its files go, has lintian check it, extracts it, and runs
# the extracted tolvane against the extracted daemon and sample services. As
# root it also installs, removes and purges it in a scratch root (dpkg
# --root, with Debian's own helpers), and runs its maintainer scripts as on a
# live system, with and without systemd, with stand-in helpers that log
# their arguments, in a private mount namespace.
# Usage: deb_package_test.sh BUILD_DIR CXX VERSION
set -euo pipefail
build_dir="$1" cxx="$2" version="$3"
source "$(dirname "$0")/install_test_lib.sh"
unset LD_LIBRARY_PATH

quietly "${work_dir}/cpack.log" timeout 240 \
  cpack -G DEB --config "${build_dir}/CPackConfig.cmake" -B "${work_dir}/cpack"
deb="${work_dir}/cpack/tolvane_${version}_$(dpkg --print-architecture).deb"
[ -f "${deb}" ] || fail "no ${deb}: $(ls "${work_dir}/cpack")"

expect_equal "Package" tolvane "$(dpkg-deb -f "${deb}" Package)"
expect_equal "Version" "${version}" "$(dpkg-deb -f "${deb}" Version)"
expect_equal "Section" admin "$(dpkg-deb -f "${deb}" Section)"
expect_equal "Pre-Depends" "init-system-helpers (>= 1.54~)" "$(dpkg-deb -f "${deb}" Pre-Depends)"
depends="$(dpkg-deb -f "${deb}" Depends)"
[[ "${depends}" == *libc6* && "${depends}" == *libstdc++6* ]] || fail "Depends: ${depends}"
# The daemon reads its access policy with toml++'s shared library.
[[ "${depends}" == *libtomlplusplus3* ]] || fail "Depends without toml++: ${depends}"
quietly "${work_dir}/control.log" dpkg-deb -e "${deb}" "${work_dir}/control"
# A program built against this package needs this version or a later one.
expect_equal "shlibs" "$(printf 'libquorvel-ipc %s tolvane (>= %s)\nlibquorvel-utils %s tolvane (>= %s)' \
  "${version%%.*}" "${version}" "${version%%.*}" "${version}")" "$(sort "${work_dir}/control/shlibs")"
expect_equal "conffiles" /etc/init.d/quorvel-service-manager "$(cat "${work_dir}/control/conffiles")"
expect_equal "triggers" "activate-noawait ldconfig" "$(cat "${work_dir}/control/triggers")"
if command -v lintian >/dev/null; then
  quietly "${work_dir}/lintian.log" timeout 120 lintian --no-cfg --fail-on error "${deb}"
else
  echo "SKIP: lintian is not installed (scripts/ensure-tools installs it)"
fi

root="${work_dir}/root"
quietly "${work_dir}/extract.log" dpkg-deb -x "${deb}" "${root}"
lib="usr/lib/$("${cxx}" -print-multiarch)"
expected_files=(usr/bin/tolvane usr/bin/quorvel-sample-services usr/bin/quorvel-test-service
  usr/bin/quorvel-monitor usr/share/man/man1/quorvel-monitor.1.gz
  usr/share/man/man8/quorvel-service-manager.8.gz
  usr/sbin/quorvel-service-manager usr/include/quorvel/service/service_host.h
  "${lib}/cmake/quorvel/quorvelConfig.cmake" "${lib}/cmake/quorvel/quorvelTargets.cmake"
  usr/share/doc/tolvane/LICENSE usr/share/doc/tolvane/copyright usr/share/doc/tolvane/changelog.gz
  usr/share/doc/tolvane/examples/policy.toml usr/share/doc/tolvane/examples/greeter/greeter.cc
  usr/share/doc/tolvane/examples/greeter/CMakeLists.txt
  usr/share/doc/tolvane/examples/counter/counter_service.cc
  usr/share/doc/tolvane/examples/counter/CMakeLists.txt etc/init.d/quorvel-service-manager)
# Two libraries; the pkg-config names of the two that were merged into -ipc stay.
for name in client service; do
  expected_files+=("${lib}/pkgconfig/quorvel-${name}.pc")
  [ ! -e "${root}/${lib}/libquorvel-${name}.so.${version%%.*}" ] || fail "libquorvel-${name} still packaged"
done
for name in utils ipc; do
  expected_files+=("${lib}/libquorvel-${name}.so.${version}" "${lib}/pkgconfig/quorvel-${name}.pc")
  expect_equal "soname link" "libquorvel-${name}.so.${version}" \
    "$(readlink "${root}/${lib}/libquorvel-${name}.so.${version%%.*}")"
  expect_equal "development link" "libquorvel-${name}.so.${version%%.*}" \
    "$(readlink "${root}/${lib}/libquorvel-${name}.so")"
done
for file in "${expected_files[@]}"; do
  [ -f "${root}/${file}" ] || fail "missing from the package: /${file}"
done
grep -qx "prefix=/usr" "${root}/${lib}/pkgconfig/quorvel-ipc.pc" || fail "pkg-config prefix"
[ -z "$(find "${root}/usr/share/man" -type f ! -name '*.gz')" ] || fail "uncompressed man pages"
expect_equal "changelog's latest entry" "${version}" \
  "$(zcat "${root}/usr/share/doc/tolvane/changelog.gz" | dpkg-parsechangelog -l - -S Version)"
# Paths the package's files name must be the installed ones, not the build's.
grep -qx "ExecStart=/usr/sbin/quorvel-service-manager" \
  "${root}/usr/lib/systemd/system/quorvel-service-manager.service" || fail "unit ExecStart"
# Captured first: grep -q would stop reading early and, under pipefail, the
# daemon's SIGPIPE would fail the check.
daemon_help="$("${root}/usr/sbin/quorvel-service-manager" --help)"
[[ "${daemon_help}" == *"/etc/quorvel/policy.toml"* ]] || fail "default policy file"

# The extracted programs load the extracted libraries, found through their RUNPATH.
soname="libquorvel-ipc.so.${version%%.*}"
loaded="$(ldd "${root}/usr/bin/tolvane" | awk -v soname="${soname}" '$1 == soname { print $3 }')"
expect_equal "ipc library loaded by tolvane" "$(realpath "${root}/${lib}/${soname}")" \
  "$(realpath -q "${loaded}" || echo "${loaded}")"

start_manager "${root}/usr/sbin/quorvel-service-manager"
timeout 10 "${root}/usr/bin/quorvel-sample-services" --daemon --pid-file "${work_dir}/samples.pid" \
  >"${work_dir}/samples.out" 2>&1 || fail "sample services"
started_pids=("$(cat "${work_dir}/samples.pid")" "${started_pids[@]}")
listing="$(timeout 5 "${root}/usr/bin/tolvane" list)" || fail "tolvane list: exit status $?"
expect_equal "tolvane list" "$(printf 'Found 2 services:\n0\techo: [quorvel.sample.IEcho]\n1\tsettings: [quorvel.sample.ISettings]')" \
  "${listing}"
stop_started_processes

if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "SKIP: installing into a scratch root and running the maintainer scripts need root"
  echo "PASS: the package installs under /usr and its tolvane talks to its daemon"
  exit 0
fi

# dpkg --root: the scripts run here (chrootless) with DPKG_ROOT naming the
# scratch root, where Debian's helpers make their links; nothing is started.
scratch="${work_dir}/scratch"
mkdir -p "${scratch}/var/lib/dpkg/info" "${scratch}/var/lib/dpkg/updates"
touch "${scratch}/var/lib/dpkg/status"
in_scratch() {  # dpkg ARGUMENTS..., with the scratch root's dependencies unmet
  quietly "${work_dir}/dpkg.log" timeout 60 dpkg --root="${scratch}" --force-script-chrootless \
    --force-depends --log=/dev/null "$@"
}
# Links and files under /etc and /run, with their modes or targets.
leftovers() {
  (cd "${scratch}" && find etc run var/log -mindepth 1 ! -type d -printf '%p %m %l\n' 2>/dev/null | sort)
}
in_scratch -i "${deb}"
rc_link() { echo "etc/rc$1.d/$2quorvel-service-manager 777 ../init.d/quorvel-service-manager"; }
expect_equal "links after install" "$(echo "etc/init.d/quorvel-service-manager 755 "
  for level in 0 1 2 3 4 5 6; do
    case "${level}" in 0 | 1 | 6) rc_link "${level}" K01 ;; *) rc_link "${level}" S01 ;; esac
  done
  echo "etc/systemd/system/sockets.target.wants/quorvel-service-manager.socket 777 /usr/lib/systemd/system/quorvel-service-manager.socket")" \
  "$(leftovers)"
# An admin who enabled the service itself; a daemon that ran and left its traces.
mkdir -p "${scratch}/etc/systemd/system/multi-user.target.wants" "${scratch}/run/quorvel" \
  "${scratch}/var/log/quorvel"
ln -s /usr/lib/systemd/system/quorvel-service-manager.service \
  "${scratch}/etc/systemd/system/multi-user.target.wants/"
touch "${scratch}/run/quorvel/service-manager.names" "${scratch}/var/log/quorvel/service-manager.log"
in_scratch -r tolvane
[ ! -e "${scratch}/usr/sbin/quorvel-service-manager" ] || fail "the daemon stays after dpkg -r"
[ "$(stat -c %a "${scratch}/etc/init.d/quorvel-service-manager")" = 644 ] ||
  fail "the init script is executable after dpkg -r"
in_scratch --purge tolvane
expect_equal "files and links left after --purge" "" "$(leftovers)"

# The same scripts on a live system, under systemd and without it, with and
# without the helpers: the exact calls each step makes, and what it leaves.
quietly "${work_dir}/init.log" dpkg-deb -x "${deb}" "${work_dir}/files"
calls() {  # systemd|sysv|no-helpers
  mkdir -p "${work_dir}/$1"
  timeout 60 unshare --mount --propagation private bash "$(dirname "$0")/maintainer_scripts_calls.sh" \
    "${work_dir}/control" "${work_dir}/files/etc/init.d/quorvel-service-manager" "${work_dir}/$1" "$1" ||
    fail "maintainer scripts ($1): exit status $?"
}
# What both make on install and purge, systemd running or not.
registered=("deb-systemd-helper --quiet was-enabled quorvel-service-manager.socket"
  "deb-systemd-helper enable quorvel-service-manager.socket"
  "deb-systemd-helper update-state quorvel-service-manager.service"
  "update-rc.d quorvel-service-manager defaults")
purged=("update-rc.d quorvel-service-manager remove"
  "deb-systemd-helper purge quorvel-service-manager.socket quorvel-service-manager.service")
script_755="/etc/init.d/quorvel-service-manager 755" script_644="/etc/init.d/quorvel-service-manager 644"
expect_equal "maintainer scripts under systemd" "$(printf '%s\n' "== postinst configure" \
  "${registered[@]}" "systemctl --system daemon-reload" \
  "deb-systemd-invoke start quorvel-service-manager.socket" "${script_755}" "== prerm remove" \
  "deb-systemd-invoke stop quorvel-service-manager.socket quorvel-service-manager.service" \
  "${script_755}" "== postrm remove" "systemctl --system daemon-reload" "${script_644}" \
  "== postrm purge" "${purged[@]}")" "$(calls systemd)"
expect_equal "maintainer scripts without systemd" "$(printf '%s\n' "== postinst configure" \
  "${registered[@]}" "invoke-rc.d --skip-systemd-native quorvel-service-manager start" \
  "${script_755}" "== prerm remove" "invoke-rc.d --skip-systemd-native quorvel-service-manager stop" \
  "${script_755}" "== postrm remove" "${script_644}" "== postrm purge" "${purged[@]}")" \
  "$(calls sysv)"
expect_equal "maintainer scripts without the helpers" "$(printf '%s\n' "== postinst configure" \
  "${script_755}" "== prerm remove" "${script_755}" "== postrm remove" "${script_644}" \
  "== postrm purge")" "$(calls no-helpers)"
echo "PASS: the package installs under /usr, its tolvane talks to its daemon, and its scripts install, remove and purge as Debian's do"
