# libFuzzer targets over the runtime. libFuzzer needs clang, while the runtime
# is built with g++: the area under test and the fuzz driver are compiled
# with clang (coverage, address and undefined-behaviour checks), and the
# other runtime areas are linked from this build's own static libraries.
# Without a clang that links -fsanitize=fuzzer, VEXA_FUZZ_OK is false and the
# callers leave their targets out.
find_program(VEXA_FUZZ_CXX NAMES clang++-14 clang++)
if(NOT DEFINED VEXA_FUZZ_OK)
  set(VEXA_FUZZ_OK FALSE)
  if(VEXA_FUZZ_CXX)
    set(probe_dir ${CMAKE_BINARY_DIR}/fuzz_probe)
    file(MAKE_DIRECTORY ${probe_dir})
    file(WRITE ${probe_dir}/probe.cpp
      "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
    execute_process(
      COMMAND ${VEXA_FUZZ_CXX} -fsanitize=fuzzer,address probe.cpp -o probe
      WORKING_DIRECTORY ${probe_dir} RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
    if(probe_result EQUAL 0)
      set(VEXA_FUZZ_OK TRUE)
    endif()
  endif()
  set(VEXA_FUZZ_OK ${VEXA_FUZZ_OK} CACHE INTERNAL "clang links libFuzzer targets")
endif()

# vexa_fuzz_target(<name> TARGET <build target> AREAS <vexa_area>... SOURCES <driver sources>)
# Builds the program <name> from the driver and every source of the AREAS
# with clang, linked against the other runtime areas; <build target> makes it
# and ${<name>_BINARY} names it.
function(vexa_fuzz_target name)
  cmake_parse_arguments(F "" "TARGET" "AREAS;SOURCES" ${ARGN})
  set(clang_sources ${F_SOURCES})
  foreach(area ${F_AREAS})
    get_target_property(area_sources ${area} SOURCES)
    get_target_property(area_dir ${area} SOURCE_DIR)
    foreach(s ${area_sources})
      if(IS_ABSOLUTE ${s})
        list(APPEND clang_sources ${s})
      else()
        list(APPEND clang_sources ${area_dir}/${s})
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
  file(GLOB_RECURSE fuzz_headers ${src}/*.h ${CMAKE_SOURCE_DIR}/tests/runtime/*.h)
  set(binary ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(
    OUTPUT ${binary}
    COMMAND ${VEXA_FUZZ_CXX} -std=c++20 -O1 -g -fno-omit-frame-pointer
            -Wno-format-zero-length -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${src} -I${CMAKE_SOURCE_DIR}/runtime/include -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_SOURCE_DIR}/tests
            ${clang_sources} -Wl,--start-group ${archives} -Wl,--end-group -lpthread -ldl -o ${binary}
    DEPENDS ${clang_sources} ${fuzz_headers} ${archive_targets}
    COMMENT "Building the fuzz target ${name} with clang"
    VERBATIM)
  add_custom_target(${F_TARGET} ALL DEPENDS ${binary})
  set(${name}_BINARY ${binary} PARENT_SCOPE)
endfunction()

# vexa_fuzz_test(<test> BINARY <fuzz program> SEEDS <seed writer target> MAX_LEN <bytes>)
# Two tests: the seed writer fills a fresh seed folder (and empties the work
# folder), then a bounded run of the fuzz program over both; new inputs go to
# the work folder, the seeds stay as made.
function(vexa_fuzz_test test)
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
