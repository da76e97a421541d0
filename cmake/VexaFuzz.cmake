# libFuzzer targets built with clang straight from the sources they test,
# apart from the g++ build, and run briefly as a test. Without a clang that
# links -fsanitize=fuzzer the targets are left out.
find_program(VEXA_FUZZ_CXX NAMES clang++-14 clang++)
if(VEXA_FUZZ_CXX AND NOT DEFINED VEXA_FUZZ_OK)
  set(probe_dir ${CMAKE_BINARY_DIR}/fuzz_probe)
  file(MAKE_DIRECTORY ${probe_dir})
  file(WRITE ${probe_dir}/probe.cpp
    "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
  execute_process(
    COMMAND ${VEXA_FUZZ_CXX} -fsanitize=fuzzer,address probe.cpp -o probe
    WORKING_DIRECTORY ${probe_dir} RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
  if(probe_result EQUAL 0)
    set(VEXA_FUZZ_OK TRUE CACHE INTERNAL "clang links libFuzzer")
  else()
    set(VEXA_FUZZ_OK FALSE CACHE INTERNAL "clang links libFuzzer")
  endif()
endif()

# vexa_fuzz_binary(<target> <binary> SOURCES ... [INCLUDES ...] [DEPENDS ...]
#                  [FLAGS ...])
# Builds <binary> in the current binary folder from the sources with clang,
# libFuzzer and the address and undefined-behaviour sanitizers, as part of
# ALL through the custom target <target>. Sets <target>_BINARY to its path, or
# to nothing when no clang links libFuzzer (the target is then left out).
function(vexa_fuzz_binary target binary)
  cmake_parse_arguments(F "" "" "SOURCES;INCLUDES;DEPENDS;FLAGS" ${ARGN})
  if(NOT VEXA_FUZZ_OK)
    message(STATUS "${target}: no clang with libFuzzer, left out")
    set(${target}_BINARY "" PARENT_SCOPE)
    return()
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${binary})
  list(TRANSFORM F_INCLUDES PREPEND -I)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${VEXA_FUZZ_CXX} -std=c++20 -O1 -g -fno-omit-frame-pointer ${F_FLAGS}
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            ${F_INCLUDES} ${F_SOURCES} -lpthread -o ${out}
    DEPENDS ${F_SOURCES} ${F_DEPENDS}
    COMMENT "Building the fuzz target ${binary} with clang"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${out})
  set(${target}_BINARY ${out} PARENT_SCOPE)
endfunction()

# vexa_fuzz_target(name SOURCES a.cpp ... [RUNS n]): builds `name` from the
# runtime's sources and adds the test `name` that runs it for at most RUNS
# inputs (default 20000) or 60 s.
function(vexa_fuzz_target name)
  cmake_parse_arguments(F "" "RUNS" "SOURCES" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  set(src ${CMAKE_SOURCE_DIR}/runtime/src)
  file(GLOB_RECURSE headers ${src}/*.h)
  vexa_fuzz_binary(${name}_build ${name}
    SOURCES ${F_SOURCES}
    INCLUDES ${src} ${CMAKE_SOURCE_DIR}/runtime/include ${CMAKE_SOURCE_DIR}/tests
    DEPENDS ${headers}
    FLAGS -Wno-format-zero-length)
  if(NOT ${name}_build_BINARY)
    return()
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${name}
    COMMAND ${${name}_build_BINARY} -runs=${F_RUNS} -max_total_time=60 -timeout=10 -rss_limit_mb=2048
            -max_len=4096 -print_final_stats=1 ${work})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
