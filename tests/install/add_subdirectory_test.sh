#!/usr/bin/env bash
# Includes the project into a parent CMake project with add_subdirectory(),
# where GoogleTest and Google Benchmark cannot be found and the parent's
# include(CTest) turns BUILD_TESTING on, and builds a service against
# quorvel::service there. The project's tests stay out and the parent's own
# libraries stay static.
# Usage: add_subdirectory_test.sh SOURCE_DIR GENERATOR CXX
set -euo pipefail
source_dir="$1" generator="$2" cxx="$3"
source "$(dirname "$0")/install_test_lib.sh"

mkdir "${work_dir}/parent"
echo 'int parentFunction() { return 1; }' >"${work_dir}/parent/parent_library.cc"
cat >"${work_dir}/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(parent LANGUAGES CXX)
include(CTest)
add_subdirectory("${source_dir}" tolvane)
add_executable(greeter "${source_dir}/examples/greeter/greeter.cc")
target_link_libraries(greeter PRIVATE quorvel::service)
add_library(parent_library parent_library.cc)
get_target_property(type parent_library TYPE)
file(WRITE "\${CMAKE_BINARY_DIR}/parent_library_type" "\${type}")
CMAKE

build="${work_dir}/build"
quietly "${work_dir}/configure.log" timeout 120 cmake -S "${work_dir}/parent" -B "${build}" \
  -G "${generator}" -DCMAKE_CXX_COMPILER="${cxx}" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
[ ! -e "${build}/tolvane/tests" ] || fail "the project's tests were configured inside the parent"
expect_equal "the parent's library type" STATIC_LIBRARY "$(cat "${build}/parent_library_type")"
quietly "${work_dir}/build.log" timeout 300 cmake --build "${build}" --target greeter
echo "PASS: add_subdirectory() builds a service without the project's tests or their tools"
