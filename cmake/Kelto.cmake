# Shared dependency discovery and the small helpers every directory uses.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
if(KELTO_BUILD_TESTS OR KELTO_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(KELTO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_package(Protobuf REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# pugixml from its static archive: a small parser, and one library fewer
# for the agent to load at start.
find_library(KELTO_PUGIXML_ARCHIVE NAMES libpugixml.a REQUIRED)
find_path(KELTO_PUGIXML_INCLUDE pugixml.hpp REQUIRED)
add_library(kelto_dep_pugixml INTERFACE)
target_link_libraries(kelto_dep_pugixml INTERFACE ${KELTO_PUGIXML_ARCHIVE})
add_library(kelto::pugixml ALIAS kelto_dep_pugixml)
pkg_check_modules(TSS2 REQUIRED IMPORTED_TARGET tss2-esys tss2-mu tss2-tctildr tss2-rc)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)

# gRPC, protobuf, RE2 and Abseil come as about fifty shared libraries, and
# loading them was most of the agent's start-up time. A program that sets
# the target property KELTO_STATIC_GRPC links their static archives instead
# (the agent does); tests and tools keep the shared ones, which link faster.
# Packages name kelto::grpc, kelto::protobuf and kelto::re2, never the
# imported targets, so that each program gets one form of each library.
option(KELTO_STATIC_AGENT "Link gRPC, protobuf, RE2, Abseil, yaml-cpp and the C++ runtime into kelto-agent from their static archives" ON)
set(_kelto_static_found ON)
function(_kelto_static_archives out)
  set(paths)
  foreach(lib IN LISTS ARGN)
    if(lib MATCHES "^(ssl|crypto|z|dl|rt|m|atomic|pthread)$")
      # System and OpenSSL libraries stay shared: the agent links them anyway.
      list(APPEND paths ${lib})
      continue()
    endif()
    find_library(_kelto_a_${lib} NAMES lib${lib}.a)
    if(NOT _kelto_a_${lib})
      set(_kelto_static_found OFF PARENT_SCOPE)
      return()
    endif()
    list(APPEND paths ${_kelto_a_${lib}})
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()
_kelto_static_archives(_kelto_grpc_archives ${GRPCPP_STATIC_LIBRARIES})
_kelto_static_archives(_kelto_protobuf_archives protobuf)
_kelto_static_archives(_kelto_re2_archives re2)
if(NOT _kelto_static_found)
  message(STATUS "Static gRPC/protobuf/RE2 archives not all found: kelto-agent links them shared")
  set(KELTO_STATIC_AGENT OFF)
endif()
set(_kelto_static_if "$<BOOL:$<TARGET_PROPERTY:KELTO_STATIC_GRPC>>")
foreach(dep grpc protobuf re2)
  add_library(kelto_${dep}_static INTERFACE)
  target_link_libraries(kelto_${dep}_static INTERFACE ${_kelto_${dep}_archives} Threads::Threads)
endforeach()
add_library(kelto_dep_grpc INTERFACE)
target_link_libraries(kelto_dep_grpc INTERFACE "$<IF:${_kelto_static_if},kelto_grpc_static,PkgConfig::GRPCPP>")
add_library(kelto::grpc ALIAS kelto_dep_grpc)
add_library(kelto_dep_protobuf INTERFACE)
target_link_libraries(kelto_dep_protobuf INTERFACE "$<IF:${_kelto_static_if},kelto_protobuf_static,protobuf::libprotobuf>")
add_library(kelto::protobuf ALIAS kelto_dep_protobuf)
add_library(kelto_dep_re2 INTERFACE)
target_link_libraries(kelto_dep_re2 INTERFACE "$<IF:${_kelto_static_if},kelto_re2_static,PkgConfig::RE2>")
add_library(kelto::re2 ALIAS kelto_dep_re2)

# The C++ runtime: loading libstdc++ and binding the agent's thousands of
# references to it cost milliseconds at every start, so the agent links it
# statically (-static-libstdc++ in agent/CMakeLists.txt). That is safe only
# while no shared library the agent loads needs libstdc++ itself, or the
# process would hold two C++ runtimes: yaml-cpp therefore comes from its
# static archive as well, and toml++ is compiled into kelto_toml
# (common/toml). Packages name kelto::yaml, never yaml-cpp.
find_library(KELTO_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a)
if(NOT KELTO_YAML_CPP_ARCHIVE)
  message(STATUS "libyaml-cpp.a not found: kelto-agent links libstdc++ and yaml-cpp shared")
  set(KELTO_STATIC_AGENT OFF)
endif()
add_library(kelto_dep_yaml INTERFACE)
target_link_libraries(kelto_dep_yaml INTERFACE "$<IF:${_kelto_static_if},${KELTO_YAML_CPP_ARCHIVE},yaml-cpp>")
add_library(kelto::yaml ALIAS kelto_dep_yaml)

# Extra compile options for test programs' own sources, which need no
# optimisation (the ci preset passes -O0: test sources are about half of a
# cold build): the code under test keeps the build type's.
set(KELTO_TEST_CXX_FLAGS "" CACHE STRING "Compile options added to test programs' own sources")
separate_arguments(_kelto_test_flags UNIX_COMMAND "${KELTO_TEST_CXX_FLAGS}")

# The headers nearly every test program's sources include (GoogleTest,
# gRPC++ with protobuf, nlohmann-json and the standard library's heavy ones)
# are parsed once per build into one precompiled header that every test
# program reuses: they were most of each test source's compile time. Only in
# a build without a sanitizer: under TSan the protobuf headers are read with
# __SANITIZE_THREAD__ undefined by some targets and not by others, and a
# precompiled header must see the same macros as its users.
option(KELTO_TEST_PCH "Test programs share a precompiled header" ON)
if(KELTO_BUILD_TESTS AND KELTO_TEST_PCH AND NOT KELTO_SANITIZE)
  add_library(kelto_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/test_pch.cc)
  target_link_libraries(kelto_test_pch PRIVATE GTest::gmock GTest::gtest PkgConfig::GRPCPP protobuf::libprotobuf
                                               nlohmann_json::nlohmann_json)
  target_compile_options(kelto_test_pch PRIVATE ${_kelto_test_flags} -pthread)
  target_compile_definitions(kelto_test_pch PRIVATE NOMINMAX)
  target_precompile_headers(kelto_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <grpcpp/grpcpp.h> <google/protobuf/message.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional> <future> <map>
    <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map> <vector>)
endif()

# Test programs this build leaves out. scripts/test builds the tests it also
# runs under ThreadSanitizer only in the TSan build and runs them there, so a
# cold run compiles them once rather than twice.
set(KELTO_OMIT_TESTS "" CACHE STRING "Test programs (;-separated names) this build does not define")

# kelto_generated_code(<target>): a library of protoc's output. Under TSan it
# is compiled as in the ci build, uninstrumented like Debian's protobuf (see
# KELTO_NO_TSAN in the top-level CMakeLists.txt), and code that uses its
# messages sees the library's layout too: protobuf's headers change the
# layout of map fields when __SANITIZE_THREAD__ is set, so inline code and
# the library would disagree (crashes in map handling). libstdc++ is still
# told that TSan is on, so its shared_ptr stays TSan-friendly.
function(kelto_generated_code target)
  if(KELTO_SANITIZE STREQUAL "thread")
    target_compile_options(${target} INTERFACE -U__SANITIZE_THREAD__ -D_GLIBCXX_TSAN=1)
    set_target_properties(${target} PROPERTIES KELTO_NO_TSAN ON)
  endif()
endfunction()

# kelto_library(<name> SRCS ... DEPS ...): a static library of one package.
# Headers are included as "common/xerrors/errors.h" from the repository root.
function(kelto_library name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  if(A_SRCS)
    add_library(${name} STATIC ${A_SRCS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# kelto_test_library(<name> SRCS ... DEPS ...): a kelto_library that only
# tests use and that needs GoogleTest itself; nothing when tests are off.
function(kelto_test_library name)
  if(KELTO_BUILD_TESTS)
    kelto_library(${name} ${ARGN})
  endif()
endfunction()

# kelto_test(<name> SRCS ... DEPS ... [DEFINITIONS ...] [DEPENDS ...]
#            [LABELS ...] [TIMEOUT s] [COST s]): one GoogleTest binary,
# registered as one CTest test run from the build directory. DEFINITIONS are
# private compile definitions, DEPENDS targets built first (programs the test
# runs). COST is about how long the test runs: a parallel CTest starts the
# costly ones first, so that a fresh build directory, which has no timings
# yet, does not end on one long test while the other processors idle.
# Nothing when tests are off.
function(kelto_test name)
  if(NOT KELTO_BUILD_TESTS OR name IN_LIST KELTO_OMIT_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT;COST" "SRCS;DEPS;LABELS;DEFINITIONS;DEPENDS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${_kelto_test_flags})
  if(TARGET kelto_test_pch)
    target_precompile_headers(${name} REUSE_FROM kelto_test_pch)
    # The macros the precompiled header's headers read must be the same in
    # every program that uses it: gRPC's compile flags define NOMINMAX, and
    # some dependencies add -pthread (_REENTRANT). Every test program gets
    # both.
    target_compile_definitions(${name} PRIVATE NOMINMAX)
    target_compile_options(${name} PRIVATE -pthread)
  endif()
  if(A_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${A_DEFINITIONS})
  endif()
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_COST)
    set_tests_properties(${name} PROPERTIES COST ${A_COST})
  endif()
  if(KELTO_SANITIZE STREQUAL "address")
    # Leaks inside Debian's uninstrumented libraries are theirs, not ours.
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
  endif()
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
  if("process" IN_LIST A_LABELS)
    # tests/CMakeLists.txt: these may run the npm test clients.
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED npm_test_tools)
  endif()
endfunction()

# kelto_bench(<name> SRCS ... DEPS ...): one Google Benchmark binary; nothing
# when benchmarks are off.
function(kelto_bench name)
  if(NOT KELTO_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# Adds every direct subdirectory that has a CMakeLists.txt, so packages can be
# added without editing their parent.
macro(kelto_add_subdirectories)
  file(GLOB _kelto_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _kelto_children)
  foreach(_child IN LISTS _kelto_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

# ---------------------------------------------------------------------------
# libFuzzer targets. Off by default; they are built only with clang. With the
# option on, every target is compiled with the fuzzer's coverage
# instrumentation so that the fuzzers see into the libraries they call;
# scripts/fuzz-attributes configures such a build (with ASan and UBSan
# through KELTO_SANITIZE=address) in its own build directory.
option(KELTO_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(KELTO_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# kelto_fuzz(<name> SRCS ... DEPS ...): one libFuzzer binary (SRCS define
# LLVMFuzzerTestOneInput); nothing unless KELTO_FUZZ is on and the compiler
# is clang.
function(kelto_fuzz name)
  if(NOT KELTO_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
