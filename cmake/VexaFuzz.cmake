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
#                  [FLAGS ...] [LIBS ...])
# Builds <binary> in the current binary folder from the sources with clang,
# libFuzzer and the address and undefined-behaviour sanitizers, as part of
# ALL through the custom target <target>; LIBS follow the sources on the link
# line. Sets <target>_BINARY to its path, or to nothing when no clang links
# libFuzzer (the target is then left out).
function(vexa_fuzz_binary target binary)
  cmake_parse_arguments(F "" "" "SOURCES;INCLUDES;DEPENDS;FLAGS;LIBS" ${ARGN})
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
            ${F_INCLUDES} ${F_SOURCES} ${F_LIBS} -lpthread -o ${out}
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

# vexa_fuzz_area_binary(<target> <binary> AREAS <vexa_area>... SOURCES <driver sources> [LIBS <link items>])
# For drivers that need far more of the runtime than a few sources: every
# source of the AREAS is compiled with clang (coverage and sanitizers where
# the fuzzing happens), and the other runtime areas are linked from this
# build's own g++ libraries. Sets <target>_BINARY as vexa_fuzz_binary does.
function(vexa_fuzz_area_binary target binary)
  cmake_parse_arguments(F "" "" "AREAS;SOURCES;LIBS" ${ARGN})
  set(sources ${F_SOURCES})
  foreach(area ${F_AREAS})
    get_target_property(area_sources ${area} SOURCES)
    get_target_property(area_dir ${area} SOURCE_DIR)
    foreach(s ${area_sources})
      if(IS_ABSOLUTE ${s})
        list(APPEND sources ${s})
      else()
        list(APPEND sources ${area_dir}/${s})
      endif()
    endforeach()
  endforeach()
  get_property(areas GLOBAL PROPERTY VEXA_RUNTIME_AREAS)
  set(archives "")
  set(archive_targets "")
  foreach(a ${areas})
    if(a MATCHES "^vexa_" AND NOT a IN_LIST F_AREAS)
      list(APPEND archives $<TARGET_FILE:${a}>)
      list(APPEND archive_targets ${a})
    endif()
  endforeach()
  set(src ${CMAKE_SOURCE_DIR}/runtime/src)
  file(GLOB_RECURSE headers ${src}/*.h ${CMAKE_SOURCE_DIR}/tests/runtime/support/*.h)
  # System libraries the areas link (each area that has some adds them).
  get_property(extra_libs GLOBAL PROPERTY VEXA_FUZZ_EXTRA_LIBS)
  vexa_fuzz_binary(${target} ${binary}
    SOURCES ${sources}
    INCLUDES ${src} ${CMAKE_SOURCE_DIR}/runtime/include ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests
    DEPENDS ${headers} ${archive_targets}
    FLAGS -Wno-format-zero-length
    LIBS -Wl,--start-group ${archives} -Wl,--end-group ${extra_libs} -ldl ${F_LIBS})
  set(${target}_BINARY ${${target}_BINARY} PARENT_SCOPE)
endfunction()

# vexa_fuzz_seeded_test(<test> BINARY <fuzz program> SEEDS <seed writer target> MAX_LEN <bytes>)
# Two tests: the seed writer fills a fresh seed folder and empties the work
# folder, then a bounded run of the fuzz program over both; new inputs go to
# the work folder, the seeds stay as made.
function(vexa_fuzz_seeded_test test)
  cmake_parse_arguments(F "" "BINARY;SEEDS;MAX_LEN" "" ${ARGN})
  target_include_directories(${F_SEEDS} PRIVATE
    ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/runtime/src ${CMAKE_SOURCE_DIR}/runtime/include)
  set(seeds ${CMAKE_CURRENT_BINARY_DIR}/seeds)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/work)
  add_test(NAME ${test}_seeds COMMAND ${F_SEEDS} ${seeds} ${work})
  set_tests_properties(${test}_seeds PROPERTIES FIXTURES_SETUP ${test}_corpus)
  add_test(NAME ${test}
    COMMAND ${F_BINARY} -runs=40000 -max_total_time=60 -timeout=10 -rss_limit_mb=2048 -max_len=${F_MAX_LEN}
            -print_final_stats=1 ${work} ${seeds})
  set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED ${test}_corpus TIMEOUT 300)
endfunction()
