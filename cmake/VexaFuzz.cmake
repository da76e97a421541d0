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

# vexa_fuzz_target(name SOURCES a.cpp ... [RUNS n]): builds `name` and adds
# the test `name` that runs it for at most RUNS inputs (default 20000) or 60 s.
function(vexa_fuzz_target name)
  cmake_parse_arguments(F "" "RUNS" "SOURCES" ${ARGN})
  if(NOT VEXA_FUZZ_OK)
    message(STATUS "${name}: no clang with libFuzzer, left out")
    return()
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  set(src ${CMAKE_SOURCE_DIR}/runtime/src)
  file(GLOB_RECURSE headers ${src}/*.h)
  set(binary ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(
    OUTPUT ${binary}
    COMMAND ${VEXA_FUZZ_CXX} -std=c++20 -O1 -g -fno-omit-frame-pointer -Wno-format-zero-length
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${src} -I${CMAKE_SOURCE_DIR}/runtime/include -I${CMAKE_SOURCE_DIR}/tests
            ${F_SOURCES} -lpthread -o ${binary}
    DEPENDS ${F_SOURCES} ${headers}
    COMMENT "Building the fuzz target ${name} with clang"
    VERBATIM)
  add_custom_target(${name}_build ALL DEPENDS ${binary})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${name}
    COMMAND ${binary} -runs=${F_RUNS} -max_total_time=60 -timeout=10 -rss_limit_mb=2048 -max_len=4096
            -print_final_stats=1 ${work})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
