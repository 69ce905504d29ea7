#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds examples/greeter against
# that prefix alone, once with find_package(quorvel) and once with pkg-config,
# and has the installed tolvane call each greeter through the installed daemon.
# Usage: sdk_example_test.sh BUILD_DIR SOURCE_DIR LIBDIR GENERATOR CXX
set -euo pipefail
build_dir="$1" source_dir="$2" libdir="$3" generator="$4" cxx="$5"
source "$(dirname "$0")/install_test_lib.sh"
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH
prefix="${work_dir}/prefix"
warnings=(-Wall -Wextra -Wpedantic -Wshadow -Werror)

quietly "${work_dir}/install.log" timeout 120 cmake --install "${build_dir}" --prefix "${prefix}"

# Every installed header compiles on its own with nothing but the prefix:
# none of them reaches for a header that is not installed.
mapfile -t headers < <(find "${prefix}/include/quorvel" -name '*.h' | sort)
[ "${#headers[@]}" -gt 0 ] || fail "no headers under ${prefix}/include/quorvel"
for header in "${headers[@]}"; do
  quietly "${work_dir}/header.log" timeout 60 "${cxx}" -std=c++20 "${warnings[@]}" -fsyntax-only \
    -I"${prefix}/include" -include "${header}" -x c++ /dev/null
done

example="${source_dir}/examples/greeter"
quietly "${work_dir}/configure.log" timeout 120 cmake -S "${example}" -B "${work_dir}/cmake-build" \
  -G "${generator}" -DCMAKE_CXX_COMPILER="${cxx}" -DCMAKE_PREFIX_PATH="${prefix}" \
  -DCMAKE_CXX_FLAGS="${warnings[*]}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
expect_equal "package found" "quorvel_DIR:PATH=${prefix}/${libdir}/cmake/quorvel" \
  "$(grep '^quorvel_DIR:' "${work_dir}/cmake-build/CMakeCache.txt")"
quietly "${work_dir}/build.log" timeout 120 cmake --build "${work_dir}/cmake-build"

# pkg-config sees the prefix and nothing else.
flags="$(PKG_CONFIG_LIBDIR="${prefix}/${libdir}/pkgconfig" pkg-config --cflags --libs quorvel-service)" ||
  fail "pkg-config --cflags --libs quorvel-service"
# shellcheck disable=SC2086 # the flags are a list of words
quietly "${work_dir}/pkg-config-build.log" timeout 120 "${cxx}" "${warnings[@]}" \
  "${example}/greeter.cc" ${flags} -Wl,-rpath,"${prefix}/${libdir}" -o "${work_dir}/greeter-pc"

tool="${prefix}/bin/tolvane"
start_manager "${prefix}/sbin/quorvel-service-manager"
for greeter in "${work_dir}/cmake-build/greeter" "${work_dir}/greeter-pc"; do
  "${greeter}" >"${work_dir}/greeter.out" 2>&1 &
  greeter_pid="$!"
  started_pids+=("${greeter_pid}")
  wait_for_check "${tool}" greeter found
  reply="$(timeout 5 "${tool}" call greeter 1)" || fail "tolvane call greeter 1: exit status $?"
  expect_equal "${greeter}: call" 'Result: Parcel(s16 "hello")' "${reply}"
  stop_process "${greeter_pid}"
  wait_for_check "${tool}" greeter "not found"
done
echo "PASS: the greeter built against the installed SDK answers the installed tolvane"
