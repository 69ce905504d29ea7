#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what the two libraries
# export against platform/exported_symbols.txt, builds examples/greeter
# against that prefix alone, once with find_package(quorvel) and once with
# pkg-config, checks the names older builds use (quorvel::client and
# quorvel::service, quorvel-client.pc and quorvel-service.pc) and the package
# version, and has the installed tolvane call each greeter through the
# installed daemon.
# Usage: sdk_example_test.sh BUILD_DIR SOURCE_DIR LIBDIR GENERATOR CXX VERSION
set -euo pipefail
build_dir="$1" source_dir="$2" libdir="$3" generator="$4" cxx="$5" version="$6"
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

# The installed libraries, and what they export: exactly the committed list.
installed="$(cd "${prefix}/${libdir}" && ls libquorvel-*.so.* | grep -v '\.so\.[0-9]*$' | sort | tr '\n' ' ')"
expect_equal "installed libraries" "libquorvel-ipc.so.${version} libquorvel-utils.so.${version} " "${installed}"
exported_symbols() {
  local name
  for name in utils ipc; do
    nm -D --defined-only -C "${prefix}/${libdir}/libquorvel-${name}.so" | cut -d' ' -f3- |
      sed "s/^/libquorvel-${name}: /"
  done | LC_ALL=C sort
}
exported_symbols >"${work_dir}/exported.txt"
grep -v '^#' "${source_dir}/platform/exported_symbols.txt" >"${work_dir}/expected.txt"
diff -u "${work_dir}/expected.txt" "${work_dir}/exported.txt" >"${work_dir}/exported.diff" || {
  cat "${work_dir}/exported.diff" >&2
  fail "the libraries export other symbols than platform/exported_symbols.txt lists (+ exported, - listed)"
}

example="${source_dir}/examples/greeter"
quietly "${work_dir}/configure.log" timeout 120 cmake -S "${example}" -B "${work_dir}/cmake-build" \
  -G "${generator}" -DCMAKE_CXX_COMPILER="${cxx}" -DCMAKE_PREFIX_PATH="${prefix}" \
  -DCMAKE_CXX_FLAGS="${warnings[*]}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
expect_equal "package found" "quorvel_DIR:PATH=${prefix}/${libdir}/cmake/quorvel" \
  "$(grep '^quorvel_DIR:' "${work_dir}/cmake-build/CMakeCache.txt")"
quietly "${work_dir}/build.log" timeout 120 cmake --build "${work_dir}/cmake-build"
counter="${source_dir}/examples/counter"
quietly "${work_dir}/counter-configure.log" timeout 120 cmake -S "${counter}" \
  -B "${work_dir}/counter-build" -G "${generator}" -DCMAKE_CXX_COMPILER="${cxx}" \
  -DCMAKE_PREFIX_PATH="${prefix}" -DCMAKE_CXX_FLAGS="${warnings[*]}" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
quietly "${work_dir}/counter-build.log" timeout 120 cmake --build "${work_dir}/counter-build"

# Older builds' names: the CMake aliases, and a version that must match.
mkdir "${work_dir}/names"
cat >"${work_dir}/names/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(names LANGUAGES CXX)
find_package(quorvel 1.0 QUIET)
if(quorvel_FOUND)
  message(STATUS "asked for 1.0: found")
else()
  message(STATUS "asked for 1.0: not found")
endif()
find_package(quorvel 2.0 REQUIRED)
foreach(part IN ITEMS client service)
  get_target_property(aliased quorvel::${part} ALIASED_TARGET)
  message(STATUS "quorvel::${part} is ${aliased}")
endforeach()
CMAKE
quietly "${work_dir}/names.log" timeout 60 cmake -S "${work_dir}/names" -B "${work_dir}/names-build" \
  -G "${generator}" -DCMAKE_CXX_COMPILER="${cxx}" -DCMAKE_PREFIX_PATH="${prefix}" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
grep -q -- "-- asked for 1.0: not found" "${work_dir}/names.log" || fail "find_package(quorvel 1.0) accepted ${version}"
for part in client service; do
  grep -q -- "-- quorvel::${part} is quorvel::ipc" "${work_dir}/names.log" || fail "quorvel::${part}"
done

# pkg-config sees the prefix and nothing else; quorvel-client and
# quorvel-service give what quorvel-ipc gives.
pc() { PKG_CONFIG_LIBDIR="${prefix}/${libdir}/pkgconfig" pkg-config "$@"; }
flags="$(pc --cflags --libs quorvel-ipc)" || fail "pkg-config --cflags --libs quorvel-ipc"
for part in client service; do
  expect_equal "pkg-config quorvel-${part}" "${flags}" "$(pc --cflags --libs "quorvel-${part}")"
done
pc --exists "quorvel-ipc >= ${version}" || fail "quorvel-ipc.pc's version"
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

# The counter: a session object per client, its listener called back during
# each call, the session closed once its client is gone, and a client told
# of its session's death without a call.
"${work_dir}/counter-build/counter-service" >"${work_dir}/counter-service.out" 2>&1 &
service_pid="$!"
started_pids+=("${service_pid}")
wait_for_check "${tool}" counter found
timeout 10 "${work_dir}/counter-build/counter-client" 1 2 3 >"${work_dir}/client.log" 2>&1 ||
  fail "counter-client 1 2 3: exit status $? ($(cat "${work_dir}/client.log"))"
expect_equal "counter-client" "listener: total is now 1
added 1: total 1
listener: total is now 3
added 2: total 3
listener: total is now 6
added 3: total 6" "$(cat "${work_dir}/client.log")"
for _ in $(seq 50); do
  grep -q "session 1 closed" "${work_dir}/counter-service.out" && break
  sleep 0.1
done
expect_equal "counter-service" "counter-service: serving
counter-service: session 1 closed at 6" "$(cat "${work_dir}/counter-service.out")"
timeout 10 "${work_dir}/counter-build/counter-client" 5 --wait >"${work_dir}/waiting.log" 2>&1 &
waiting_pid="$!"
for _ in $(seq 50); do
  grep -q "added 5" "${work_dir}/waiting.log" && break
  sleep 0.1
done
kill -KILL "${service_pid}"
wait "${waiting_pid}" || fail "counter-client --wait: exit status $?"
expect_equal "counter-client --wait" "listener: total is now 5
added 5: total 5
the session is gone: its service ended" "$(cat "${work_dir}/waiting.log")"
echo "PASS: the greeter and the counter built against the installed SDK work with the installed tools"
