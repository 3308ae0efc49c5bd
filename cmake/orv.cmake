# Build helpers shared by every folder.

# Adds every immediate subfolder of DIR that has a CMakeLists.txt, and DIR's
# own CMakeLists.txt when there is one, so a new folder needs no edit here.
# Walks DIR: a folder with a CMakeLists.txt is added as it is; a folder without
# one gets the default rule (sources into orvcore for utils/ and engine/, one
# GoogleTest program for a folder under tests/), so a new folder needs no edit
# in any shared file.
function(orv_add_subdirs dir)
  set(base ${CMAKE_SOURCE_DIR}/${dir})
  if(EXISTS ${base}/CMakeLists.txt)
    add_subdirectory(${base} ${CMAKE_BINARY_DIR}/${dir})
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${base}/*.cpp ${base}/*.c)
  if(sources)
    if(dir MATCHES "^tests/")
      string(REGEX REPLACE "^tests/" "" tname "${dir}")
      string(REPLACE "/" "_" tname "${tname}")
      orv_add_gtest(${tname}_test SOURCES ${sources})
    else()
      target_sources(orvcore PRIVATE ${sources})
    endif()
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${base} ${base}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${base}/${child})
      orv_add_subdirs(${dir}/${child})
    endif()
  endforeach()
endfunction()

# orv_core_sources(): the default rule, for a folder whose own CMakeLists.txt
# adds generated files or extra targets and also wants its sources in orvcore.
function(orv_core_sources)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  target_sources(orvcore PRIVATE ${sources})
endfunction()

# orv_generated_header(TARGET GENERATOR DATA OUTPUT COMMENT): a table kept as
# a data file, turned into a header under generated/ at build time by a
# Python generator (GENERATOR DATA OUTPUT); orvcore waits for TARGET.
function(orv_generated_header target generator data output comment)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_filename_component(_dir ${output} DIRECTORY)
  file(MAKE_DIRECTORY ${_dir})
  add_custom_command(OUTPUT ${output}
    COMMAND ${Python3_EXECUTABLE} ${generator} ${data} ${output}
    DEPENDS ${generator} ${data}
    COMMENT "${comment}" VERBATIM)
  add_custom_target(${target} DEPENDS ${output})
  add_dependencies(orvcore ${target})
endfunction()

# Test programs make their scratch directories under ORV_TEST_TMP when the
# environment sets it (the tests' scratch root), else under the system
# temporary directory (tests/support/test_files.h); never in the build tree.

set(ORV_GTEST_ROOT /opt/orv-gtest-i386 CACHE PATH "GoogleTest built for -m32")
if(NOT TARGET orv_gtest)
  add_library(orv_gtest INTERFACE)
  target_include_directories(orv_gtest SYSTEM INTERFACE ${ORV_GTEST_ROOT}/include)
  target_link_libraries(orv_gtest INTERFACE
    ${ORV_GTEST_ROOT}/lib/libgmock.a ${ORV_GTEST_ROOT}/lib/libgtest.a Threads::Threads)
endif()

# The python3 the tests run (oracles, the dump tools) is the interpreter
# itself, never a version manager's shim found on PATH: a shim runs a shell
# and several programs on every call, seconds each on a loaded machine, and
# the suite calls python3 hundreds of times. A link to the interpreter the
# shim resolves to now comes first on every test's PATH.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
  OUTPUT_VARIABLE _orv_python OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _orv_python_rc)
set(ORV_TEST_PATH_DIR ${CMAKE_BINARY_DIR}/testpath)
if(_orv_python_rc EQUAL 0 AND IS_ABSOLUTE "${_orv_python}" AND EXISTS "${_orv_python}")
  file(MAKE_DIRECTORY ${ORV_TEST_PATH_DIR})
  file(CREATE_LINK ${_orv_python} ${ORV_TEST_PATH_DIR}/python3 SYMBOLIC)
endif()

# orv_add_gtest(NAME SOURCES a.cpp b.cpp [LIBS x y] [TIMEOUT s] [NO_MAIN])
# One GoogleTest program per test folder, registered with CTest under NAME.
# Links orvcore (which brings liborvtasks) unless LIBS names something else.
function(orv_add_gtest name)
  cmake_parse_arguments(T "NO_MAIN" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(NOT T_LIBS)
    set(T_LIBS orvcore)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} orv_gtest)
  if(NOT T_NO_MAIN)
    target_link_libraries(${name} PRIVATE ${ORV_GTEST_ROOT}/lib/libgtest_main.a)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testbin)
  if(TARGET orv_runtime_files)
    add_dependencies(${name} orv_runtime_files)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "ORV_SOURCE_DIR=${CMAKE_SOURCE_DIR};ORV_BINARY_DIR=${CMAKE_BINARY_DIR};ORV_CMAKE=${CMAKE_COMMAND};${T_ENV}"
    ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${ORV_TEST_PATH_DIR}")
endfunction()
