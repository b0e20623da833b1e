# Helpers shared by every folder of the tree.

# dist_add_test(<name> [SERIAL] [TIMEOUT s] SOURCES ... LIBS ...)
# A GoogleTest executable in the tests folder (not bin/, so that a test's own
# directory never holds the DLLs it searches for). DIST_BIN_DIR and DIST_TEST_DIR are
# compiled in so that tests can start the built programs and load the built libraries.
function(dist_add_test name)
  if(NOT DIST_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    DIST_BIN_DIR="${DIST_BIN_DIR}"
    DIST_TEST_DIR="${DIST_TEST_DIR}"
    DIST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${DIST_TEST_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # SERIAL: tests that measure time run alone, so that the suite's parallel load cannot
  # push them past their bounds.
  if(T_SERIAL)
    set(_serial RUN_SERIAL TRUE)
  else()
    set(_serial)
  endif()
  # NO_PRETTY_VALUES: a parameterised test is named by its suffix alone, without the
  # printed parameter after it, so that ctest's lines stay short.
  gtest_discover_tests(${name}
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${_serial})
endfunction()

# dist_add_test_program(<name> SOURCES ... LIBS ...)
# A helper program that tests start as a child process; it lives beside the tests.
function(dist_add_test_program name)
  if(NOT DIST_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${DIST_TEST_DIR})
endfunction()

# dist_dll_name(<target> <FILE NAME>)
# Loadable libraries keep the file names of the original platform (JBQ32.DLL, ...):
# ELF files, but named as the programs that load them by name expect.
function(dist_dll_name target filename)
  get_filename_component(stem ${filename} NAME_WE)
  get_filename_component(ext ${filename} EXT)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${stem}
    SUFFIX ${ext}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # Static libraries linked into a DLL stay private to it: only the DLL's own
  # exports are visible to the programs that load it.
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
endfunction()

# dist_exe_name(<target> <FILE NAME>) — for JBAGENT32.EXE.
function(dist_exe_name target filename)
  get_filename_component(stem ${filename} NAME_WE)
  get_filename_component(ext ${filename} EXT)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${stem} SUFFIX ${ext})
endfunction()
