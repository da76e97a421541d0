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
