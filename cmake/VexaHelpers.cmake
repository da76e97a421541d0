# Build helpers shared by every area.

set_property(GLOBAL PROPERTY VEXA_RUNTIME_AREAS "")
set_property(GLOBAL PROPERTY VEXA_AREA_MANIFEST "")
set_property(GLOBAL PROPERTY VEXA_LAYERS "")

# vexa_layers("<areas of the lowest layer>" "<next layer>" ...)
# The runtime's layers from the host up. An area may use areas of its own
# layer and of the layers below it, never one above, and no two areas may use
# each other; the layer check in the tests holds the code to this.
function(vexa_layers)
  set_property(GLOBAL PROPERTY VEXA_LAYERS "${ARGN}")
endfunction()

# vexa_area(<target> SOURCES ... [USES <area> ...] [DEPS ...] [PUBLIC_DEPS ...])
# One static library per area; it becomes part of libzm4_rt.so. The area is
# the folder below runtime/src (or src) the call stands in. USES names the
# areas whose headers it includes; those that have a library are linked.
# DEPS and PUBLIC_DEPS are other libraries (external ones, or an area's).
function(vexa_area name)
  cmake_parse_arguments(A "" "" "SOURCES;USES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC
    ${CMAKE_SOURCE_DIR}/runtime/src
    ${CMAKE_SOURCE_DIR}/runtime/include
    ${CMAKE_SOURCE_DIR}/src)
  # A definition without a declaration is a stand-in or helper that lost its
  # header: make it an error so a signature drift cannot link silently.
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Werror=missing-declarations>)
  target_link_libraries(${name} PUBLIC Threads::Threads ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY VEXA_RUNTIME_AREAS ${name})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^(runtime/src|src)/([^/]+).*$" "\\2" area "${rel}")
  string(REPLACE ";" " " uses_text "${A_USES}")
  set_property(GLOBAL APPEND PROPERTY VEXA_AREA_MANIFEST "${name}|${area}|${rel}|${uses_text}")
  set_property(TARGET ${name} PROPERTY VEXA_USES "${A_USES}")
  set_property(TARGET ${name} PROPERTY VEXA_AREA "${area}")
endfunction()

# The Kestrin renderer's areas use the same mechanism.
function(kestrin_area name)
  vexa_area(${name} ${ARGN})
endfunction()

# Once every area is known: each area links the libraries of the areas it
# uses and the stand-ins; the manifest for the layer check is written.
function(vexa_link_areas)
  get_property(areas GLOBAL PROPERTY VEXA_RUNTIME_AREAS)
  set(area_targets "")
  foreach(t ${areas})
    get_target_property(a ${t} VEXA_AREA)
    set(target_of_${a} ${t})
  endforeach()
  foreach(t ${areas})
    get_target_property(uses ${t} VEXA_USES)
    get_target_property(a ${t} VEXA_AREA)
    if(uses)
      foreach(u ${uses})
        if(DEFINED target_of_${u})
          target_link_libraries(${t} PUBLIC ${target_of_${u}})
        endif()
      endforeach()
    endif()
    if(NOT a STREQUAL "standins" AND TARGET vexa_standins)
      target_link_libraries(${t} PUBLIC vexa_standins)
    endif()
    # The stand-ins call back into the areas that link them: static links of
    # the tests repeat the group so every reference resolves.
    set_property(TARGET ${t} PROPERTY LINK_INTERFACE_MULTIPLICITY 4)
  endforeach()
  get_property(manifest GLOBAL PROPERTY VEXA_AREA_MANIFEST)
  get_property(layers GLOBAL PROPERTY VEXA_LAYERS)
  string(REPLACE ";" "\n" manifest_text "${manifest}")
  string(REPLACE ";" "\n" layers_text "${layers}")
  file(WRITE ${CMAKE_BINARY_DIR}/vexa_areas.txt "${manifest_text}\n")
  file(WRITE ${CMAKE_BINARY_DIR}/vexa_layers.txt "${layers_text}\n")
endfunction()

# libzm4_rt.so: every registered area, whole, with the exports of the
# runtime visible to the game executable.
function(vexa_make_runtime_library)
  vexa_link_areas()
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
  # The C++ library right after GoogleTest: otherwise the template code that
  # GoogleTest needs is taken from whichever area archive follows it, which
  # drags unrelated objects (and their start-up registrations) into the test.
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main stdc++ ${T_LIBS} Threads::Threads)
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
