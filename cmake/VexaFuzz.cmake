# libFuzzer targets are compiled with clang, apart from the g++ build.
# vexa_fuzz_compiler(<out>) finds clang as VEXA_FUZZ_CXX and sets <out> to
# whether it links -fsanitize=fuzzer; the probe runs once per build folder.
function(vexa_fuzz_compiler out)
  find_program(VEXA_FUZZ_CXX NAMES clang++-14 clang++)
  if(NOT DEFINED VEXA_FUZZ_OK)
    set(ok FALSE)
    if(VEXA_FUZZ_CXX)
      set(probe_dir ${CMAKE_BINARY_DIR}/fuzz-probe)
      file(MAKE_DIRECTORY ${probe_dir})
      file(WRITE ${probe_dir}/probe.cpp
        "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
      execute_process(
        COMMAND ${VEXA_FUZZ_CXX} -fsanitize=fuzzer,address probe.cpp -o probe
        WORKING_DIRECTORY ${probe_dir} RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
      if(probe_result EQUAL 0)
        set(ok TRUE)
      endif()
    endif()
    set(VEXA_FUZZ_OK ${ok} CACHE INTERNAL "clang links libFuzzer")
  endif()
  set(${out} ${VEXA_FUZZ_OK} PARENT_SCOPE)
endfunction()

# vexa_fuzz_target(<target> <binary> SOURCES ... [INCLUDES ...] [DEPENDS ...]
#                  [FLAGS ...])
# Builds <binary> in the current binary folder from the sources with clang,
# libFuzzer and the address and undefined-behaviour sanitizers, as part of
# ALL through the custom target <target>. Sets <target>_BINARY to its path, or
# to nothing when no clang links libFuzzer (the target is then left out).
function(vexa_fuzz_target target binary)
  cmake_parse_arguments(F "" "" "SOURCES;INCLUDES;DEPENDS;FLAGS" ${ARGN})
  vexa_fuzz_compiler(ok)
  if(NOT ok)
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
