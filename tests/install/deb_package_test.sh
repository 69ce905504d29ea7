#!/usr/bin/env bash
# Builds the Debian package from the build directory, checks its control
# fields and where its files go, extracts it, and runs the extracted tolvane
# against the extracted daemon and sample services.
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
depends="$(dpkg-deb -f "${deb}" Depends)"
[[ "${depends}" == *libc6* && "${depends}" == *libstdc++6* ]] || fail "Depends: ${depends}"
# The daemon reads its access policy with toml++'s shared library.
[[ "${depends}" == *libtomlplusplus3* ]] || fail "Depends without toml++: ${depends}"
quietly "${work_dir}/control.log" dpkg-deb -e "${deb}" "${work_dir}/control"
# A program built against this package needs this version or a later one.
expect_equal "shlibs" "$(printf 'libquorvel-ipc %s tolvane (>= %s)\nlibquorvel-utils %s tolvane (>= %s)' \
  "${version%%.*}" "${version}" "${version%%.*}" "${version}")" "$(sort "${work_dir}/control/shlibs")"

root="${work_dir}/root"
quietly "${work_dir}/extract.log" dpkg-deb -x "${deb}" "${root}"
lib="usr/lib/$("${cxx}" -print-multiarch)"
expected_files=(usr/bin/tolvane usr/bin/quorvel-sample-services usr/bin/quorvel-test-service
  usr/bin/quorvel-monitor usr/share/man/man1/quorvel-monitor.1
  usr/sbin/quorvel-service-manager usr/include/quorvel/service/service_host.h
  "${lib}/cmake/quorvel/quorvelConfig.cmake" "${lib}/cmake/quorvel/quorvelTargets.cmake"
  usr/share/doc/tolvane/LICENSE usr/share/doc/tolvane/copyright
  usr/share/doc/tolvane/examples/policy.toml)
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
# Paths the package's files name must be the installed ones, not the build's.
grep -qx "ExecStart=/usr/sbin/quorvel-service-manager" \
  "${root}/usr/lib/systemd/system/quorvel-service-manager.service" || fail "unit ExecStart"
"${root}/usr/sbin/quorvel-service-manager" --help | grep -q "/etc/quorvel/policy.toml" ||
  fail "default policy file"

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
echo "PASS: the package installs under /usr and its tolvane talks to its daemon"
