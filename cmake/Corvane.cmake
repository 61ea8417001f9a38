# Shared build rules. Every subsystem directory follows one layout so that new
# files need no build edits:  include/<name>/*.hpp, src/*.cpp, tests/*.cpp,
# fuzz/*.cpp (one libFuzzer target per file).

set(CORVANE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
set(CORVANE_VECTORS_DIR ${CORVANE_ROOT}/vectors)

find_package(GTest REQUIRED)
include(GoogleTest)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

add_library(corvane_warnings INTERFACE)
target_compile_options(corvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror
  -Wno-error=deprecated-declarations)

# corvane_false_positive(TARGET WARNING REASON): silences one warning that
# GCC 12 reports wrongly, on one target only (later GCCs are left alone).
function(corvane_false_positive target warning reason)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-${warning})
    message(VERBOSE "${target}: -Wno-${warning} (${reason})")
  endif()
endfunction()
# Tests and fuzz drivers juggle fixture integers freely; the conversion
# warnings guard the library code, not them.
add_library(corvane_test_warnings INTERFACE)
target_compile_options(corvane_test_warnings INTERFACE -Wall -Wextra -Werror -Wno-error=deprecated-declarations)

# Floating point must be bit-reproducible across machines (lattice key
# generation depends on it), so no contraction into FMA and no x87.
add_library(corvane_fp INTERFACE)
target_compile_options(corvane_fp INTERFACE -ffp-contract=off -fno-fast-math)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  target_compile_options(corvane_fp INTERFACE -msse2 -mfpmath=sse)
endif()

if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVANE_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# corvane_subsystem(NAME [DEPS libs...])
#   Builds corvane_NAME (static) from src/*.cpp, NAME_tests from tests/*.cpp
#   and NAME_fuzz_<file> from fuzz/*.cpp when fuzzing.
function(corvane_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp ${dir}/src/*.c)
  if(srcs)
    add_library(corvane_${name} STATIC ${srcs})
  else()
    add_library(corvane_${name} INTERFACE)
  endif()
  if(srcs)
    target_include_directories(corvane_${name} PUBLIC ${dir}/include)
    target_link_libraries(corvane_${name} PUBLIC ${ARG_DEPS} PRIVATE corvane_warnings corvane_fp)
  else()
    target_include_directories(corvane_${name} INTERFACE ${dir}/include)
    target_link_libraries(corvane_${name} INTERFACE ${ARG_DEPS})
  endif()

  if(NOT CORVANE_FUZZ)
    file(GLOB tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE corvane_${name} ${ARG_TEST_DEPS}
        GTest::gtest GTest::gtest_main nlohmann_json::nlohmann_json corvane_test_warnings corvane_fp)
      target_include_directories(${name}_tests PRIVATE ${dir}/tests ${CORVANE_ROOT}/testing/native)
      find_package(Threads REQUIRED)
      target_link_libraries(${name}_tests PRIVATE Threads::Threads)
      target_compile_definitions(${name}_tests PRIVATE
        CORVANE_VECTORS_DIR="${CORVANE_VECTORS_DIR}" CORVANE_ROOT="${CORVANE_ROOT}")
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
    endif()
  else()
    file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/*.cpp)
    foreach(f ${fuzzers})
      get_filename_component(stem ${f} NAME_WE)
      add_executable(fuzz_${stem} ${f})
      target_link_libraries(fuzz_${stem} PRIVATE corvane_${name} corvane_test_warnings)
      target_link_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZERS fuzz_${stem})
    endforeach()
  endif()
endfunction()
