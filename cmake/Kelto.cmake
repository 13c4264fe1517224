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
pkg_check_modules(TSS2 REQUIRED IMPORTED_TARGET tss2-esys tss2-mu tss2-tctildr tss2-rc)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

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
#            [LABELS ...] [TIMEOUT s]): one GoogleTest binary, registered as
# one CTest test run from the build directory. DEFINITIONS are private
# compile definitions, DEPENDS targets built first (programs the test runs).
# Nothing when tests are off.
function(kelto_test name)
  if(NOT KELTO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SRCS;DEPS;LABELS;DEFINITIONS;DEPENDS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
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
  if(KELTO_SANITIZE STREQUAL "address")
    # Leaks inside Debian's uninstrumented libraries are theirs, not ours.
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
  endif()
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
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
