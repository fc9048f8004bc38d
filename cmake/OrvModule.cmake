# Helpers that make every module look the same:
#   <module>/src/*.c|*.cpp   -> static library <module> (headers in <module>/src)
#   <module>/tests/*_test.cpp -> one GoogleTest executable per file, registered with CTest

set(ORV_WARNINGS -Wall -Wextra -Werror)
# clang checks the locking rules written down with ov_thread_annotations.hpp.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND ORV_WARNINGS -Wthread-safety)
endif()
set(ORV_ALL_MODULES "" CACHE INTERNAL "")

function(orv_module name)
  cmake_parse_arguments(M "NO_TESTS" "" "DEPS" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/${name})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/src/*.cpp ${dir}/src/*.c ${dir}/src/*/*.cpp)
  set(present_deps "")
  foreach(dep IN LISTS M_DEPS)
    if(TARGET ${dep})
      list(APPEND present_deps ${dep})
    endif()
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${dir}/src)
    target_compile_options(${name} PRIVATE ${ORV_WARNINGS})
    target_link_libraries(${name} PUBLIC ${present_deps} Threads::Threads ${CMAKE_DL_LIBS})
    set(ORV_ALL_MODULES ${ORV_ALL_MODULES} ${name} CACHE INTERNAL "")
  elseif(EXISTS ${dir}/src)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${dir}/src)
    target_link_libraries(${name} INTERFACE ${present_deps})
  else()
    return()
  endif()
  if(ORV_TESTS AND NOT M_NO_TESTS)
    orv_module_tests(${name})
  endif()
endfunction()

# Every test executable's name, one a line, in <build>/test_binaries.txt once the whole
# project is configured: scripts/test.sh runs them all (shuffled, under ThreadSanitizer)
# without a hand-kept list.
function(orv_write_test_list)
  get_property(binaries GLOBAL PROPERTY ORV_TEST_BINARIES)
  list(JOIN binaries "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/test_binaries.txt "${text}\n")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL orv_write_test_list)

function(orv_module_tests name)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${name}/tests/*_test.cpp)
  # support/: helpers (C or C++) linked into every test executable of the module.
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${name}/tests/support/*.cpp
                                      ${CMAKE_SOURCE_DIR}/${name}/tests/support/*.c)
  foreach(test_src IN LISTS tests)
    get_filename_component(test_name ${test_src} NAME_WE)
    set(exe ${name}_${test_name})
    add_executable(${exe} ${test_src} ${support})
    target_compile_options(${exe} PRIVATE ${ORV_WARNINGS})
    target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/${name}/tests)
    if(TARGET orv_testing)
      # Whole archive: the helpers install themselves from static initializers.
      target_link_libraries(${exe} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,orv_testing>")
    endif()
    target_link_libraries(${exe} PRIVATE ${name} GTest::gtest GTest::gmock GTest::gtest_main)
    set_property(GLOBAL APPEND PROPERTY ORV_TEST_BINARIES ${exe})
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                         PROPERTIES TIMEOUT 120)
  endforeach()
endfunction()

# The shared library: every listed module's code, linked whole.
function(orv_provider_library name)
  set(libs "")
  foreach(m IN LISTS ARGN)
    if(TARGET ${m})
      get_target_property(type ${m} TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        list(APPEND libs ${m})
      endif()
    endif()
  endforeach()
  if(NOT libs)
    return()
  endif()
  add_library(${name} SHARED ${CMAKE_SOURCE_DIR}/cmake/empty.c)
  foreach(lib IN LISTS libs)
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:${lib}>)
  endforeach()
  # Every object is already in; linking the archives as well only brings their own
  # dependencies (threads, dl, ...), no second copy of any symbol.
  target_link_libraries(${name} PRIVATE ${libs})
  set_target_properties(${name} PROPERTIES PREFIX "lib")
endfunction()

# Helpers shared by every module's tests, the benchmarks and the fuzz targets
# (testing/src): the POSIX-backed instrumentation callback a real server would supply,
# log capture.  Linked whole: the callback installs itself from a static initializer.
function(orv_testing_library)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/testing/src/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_library(orv_testing STATIC ${sources})
  target_include_directories(orv_testing PUBLIC ${CMAKE_SOURCE_DIR}/testing/src)
  target_compile_options(orv_testing PRIVATE ${ORV_WARNINGS})
  target_link_libraries(orv_testing PUBLIC orvaneutils)
endfunction()

# Links the shared helpers into a benchmark or fuzz executable.
function(orv_link_testing exe)
  if(TARGET orv_testing)
    target_link_libraries(${exe} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,orv_testing>")
  endif()
endfunction()
