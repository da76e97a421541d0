# Build helpers shared by every area.

set_property(GLOBAL PROPERTY VEXA_RUNTIME_AREAS "")

# vexa_area(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# One static library per area; it becomes part of libzm4_rt.so.
function(vexa_area name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC
    ${CMAKE_SOURCE_DIR}/runtime/src
    ${CMAKE_SOURCE_DIR}/runtime/include
    ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC Threads::Threads ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY VEXA_RUNTIME_AREAS ${name})
endfunction()

# The Kestrin renderer's areas use the same mechanism.
function(kestrin_area name)
  vexa_area(${name} ${ARGN})
endfunction()

# libzm4_rt.so: every registered area, whole, with the exports of the
# runtime visible to the game executable.
function(vexa_make_runtime_library)
  get_property(areas GLOBAL PROPERTY VEXA_RUNTIME_AREAS)
  add_library(zm4_rt SHARED ${CMAKE_SOURCE_DIR}/runtime/src/zm4_rt.cpp)
  target_include_directories(zm4_rt PUBLIC ${CMAKE_SOURCE_DIR}/runtime/include)
  target_link_libraries(zm4_rt PRIVATE -Wl,--whole-archive ${areas} -Wl,--no-whole-archive Threads::Threads ${CMAKE_DL_LIBS})
  set_target_properties(zm4_rt PROPERTIES OUTPUT_NAME zm4_rt)
endfunction()

# vexa_test(<name> SOURCES ... LIBS ... [LABELS ...] [ENV ...])
# One GoogleTest executable per area; each test case runs in its own process
# under CTest, so process-wide state (settings, log, fixed reservations)
# never leaks between cases.
function(vexa_test name)
  cmake_parse_arguments(T "" "WORKING_DIRECTORY" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${T_WORKING_DIRECTORY}
    PROPERTIES ${props})
endfunction()

# Adds every direct subfolder of <dir> that holds a CMakeLists.txt, so new
# areas need no edit of the parent.
function(vexa_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()
