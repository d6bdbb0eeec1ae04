# Module conventions: one folder = one target. All *.cpp of the folder form the library,
# *_test.cpp the unit-test executable <target>_test, *_bench.cpp and *_fuzz.cpp are left to
# qv_bench / qv_fuzz.

set(QV_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# Adds every immediate subfolder that has a CMakeLists.txt, in name order, skipping
# folders that are not code and those named after EXCEPT.
function(qv_add_subdirectories dir)
  cmake_parse_arguments(A "" "" "EXCEPT" ${ARGN})
  file(GLOB _children RELATIVE ${dir} ${dir}/*)
  list(SORT _children)
  foreach(_child IN LISTS _children)
    if(IS_DIRECTORY ${dir}/${_child} AND EXISTS ${dir}/${_child}/CMakeLists.txt
       AND NOT _child MATCHES "^(build|node_modules|\\..*)$" AND NOT _child IN_LIST A_EXCEPT)
      add_subdirectory(${dir}/${_child})
    endif()
  endforeach()
endfunction()

# qv_module(<target> [DEPS targets...] [LIBS libs...] [TEST_DEPS targets...]
#           [TEST_LABELS labels...] [SOURCE_DIRS dirs...] [ASIO])
# SOURCE_DIRS: the module's sources are in these folders (relative to the current one) instead
# of the current folder itself.
function(qv_module name)
  cmake_parse_arguments(M "ASIO" "" "DEPS;LIBS;TEST_DEPS;TEST_LABELS;SOURCE_DIRS" ${ARGN})
  set(_globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(M_SOURCE_DIRS)
    list(TRANSFORM M_SOURCE_DIRS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE _globs)
    list(TRANSFORM _globs APPEND /*.cpp)
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS ${_globs})
  set(_tests ${_srcs})
  list(FILTER _srcs EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  list(FILTER _tests INCLUDE REGEX "_test\\.cpp$")
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS} ${M_LIBS})
    target_compile_options(${name} PRIVATE ${QV_WARNINGS})
    if(M_ASIO OR QV_PCH_EVERYWHERE)
      qv_use_asio_pch(${name})
    endif()
    set(_self ${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS} ${M_LIBS})
    set(_self ${name})
  endif()
  if(_tests AND BUILD_TESTING)
    add_executable(${name}_test ${_tests})
    target_link_libraries(${name}_test PRIVATE ${_self} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_options(${name}_test PRIVATE ${QV_WARNINGS})
    if(M_ASIO OR QV_PCH_EVERYWHERE)
      qv_use_asio_pch(${name}_test TEST)
    endif()
    if(NOT M_TEST_LABELS)
      set(M_TEST_LABELS unit)
    endif()
    list(GET M_TEST_LABELS 0 _first_label)
    if(_first_label STREQUAL "unit")
      qv_gtest_suites(${name}_test LABELS ${M_TEST_LABELS} TIMEOUT 600)
    else()
      # gtest_discover_tests flattens a list-valued property ("integration;tsan" arrives as
      # LABELS integration tsan), so the first label goes on the tests and the full list on
      # the folder.
      gtest_discover_tests(${name}_test DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60
        NO_PRETTY_VALUES PROPERTIES LABELS "${_first_label}" TIMEOUT 600)
      list(LENGTH M_TEST_LABELS _label_count)
      if(_label_count GREATER 1)
        set_property(DIRECTORY APPEND PROPERTY LABELS ${M_TEST_LABELS})
      endif()
    endif()
  endif()
endfunction()

# qv_gtest_suites(<target> LABELS labels... TIMEOUT seconds)
# Registers one ctest test per GoogleTest suite of <target>, listed after each link: the
# suite's tests run in one process. Unit tests take milliseconds, and starting an instrumented
# test program costs a few hundred: one process per test would spend most of the run starting
# and ending programs. Integration tests, which take seconds each, keep a process per test
# (gtest_discover_tests), so that ctest spreads them over the cores.
function(qv_gtest_suites target)
  cmake_parse_arguments(S "" "TIMEOUT" "LABELS" ${ARGN})
  set(_list "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  string(REPLACE ";" "," _labels "${S_LABELS}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} "-DEXE=$<TARGET_FILE:${target}>"
            "-DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}" "-DOUT=${_list}" "-DLABELS=${_labels}"
            "-DTIMEOUT=${S_TIMEOUT}" -P ${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake
    BYPRODUCTS ${_list}
    VERBATIM)
  # ctest includes the list only once the program is built; before, a stand-in test fails.
  file(WRITE ${_include}
    "if(EXISTS [==[${_list}]==])\n"
    "  include([==[${_list}]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
endfunction()

# A test executable outside a module folder (integration tests under tests/).
# qv_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [ASIO] [COST n])
# COST: a rough run time in seconds for long tests, which ctest then starts first (5 for
# integration tests when not given).
function(qv_test name)
  cmake_parse_arguments(T "ASIO" "COST" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  if(T_ASIO OR QV_PCH_EVERYWHERE)
    qv_use_asio_pch(${name} TEST)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS integration)
  endif()
  # Integration tests take seconds where unit tests take milliseconds: without measured times
  # (a fresh clone) they start first, so the run does not end waiting for them.
  if(NOT T_COST AND "integration" IN_LIST T_LABELS)
    set(T_COST 5)
  elseif(NOT T_COST)
    set(T_COST 0)
  endif()
  # NO_PRETTY_VALUES: a parametrised test is named after its instance (".../VMessWSTLS") and
  # not after GoogleTest's print of its parameter, which for a struct is a dump of its bytes,
  # pointers included: a name that changed at every link matched no measured time.
  gtest_discover_tests(${name} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 900 COST ${T_COST})
endfunction()

# Precompiled headers, built once in kit/asio and reused: kit_asio_pch (Asio, Beast,
# nlohmann-json and the standard library) for code, kit_asio_test_pch (the same and GoogleTest)
# for tests. clang loads a precompiled header lazily, so with clang every target reuses them
# (QV_PCH_EVERYWHERE); g++ loads it whole, which only pays where Asio is used (ASIO targets).
# g++ 12 reports false mismatched-new-delete (and related) warnings on Asio's coroutine frames
# under the sanitizers, so targets that use Asio turn those off.
function(qv_use_asio_pch target)
  cmake_parse_arguments(P "TEST" "" "" ${ARGN})
  set(_pch kit_asio_pch)
  if(P_TEST)
    set(_pch kit_asio_test_pch)
  endif()
  # g++ compiles the GUI and benchmark folders slower with the header, and the GUI libraries'
  # -pthread would refuse it: those folders set QV_GCC_SKIPS_ASIO_PCH.
  if(NOT QV_PCH_EVERYWHERE AND QV_GCC_SKIPS_ASIO_PCH)
    set(_pch none)
  endif()
  if(TARGET ${_pch} AND QV_ASIO_PCH AND NOT QV_LIBFUZZER)
    target_precompile_headers(${target} REUSE_FROM ${_pch})
    # Asio's headers define objects whose code lives in kit_asio.
    get_target_property(_type ${target} TYPE)
    if(NOT _type STREQUAL "OBJECT_LIBRARY" AND NOT target STREQUAL "kit_asio")
      target_link_libraries(${target} PRIVATE kit_asio)
    endif()
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete -Wno-array-bounds
                                             -Wno-maybe-uninitialized -Wno-stringop-overflow)
  endif()
endfunction()

# qv_fuzz(<name> DEPS targets... [SOURCE file] [SEEDS dir])
# One fuzz target. SOURCE defaults to <name>.cpp and SEEDS to seeds/<name without _fuzz>/, both
# beside the calling list. With QV_LIBFUZZER (clang) the target links libFuzzer; otherwise a
# small driver replays the seeds and a bounded number of random mutations, registered as a
# `fuzz-smoke` test.
function(qv_fuzz name)
  cmake_parse_arguments(F "" "SOURCE;SEEDS" "DEPS" ${ARGN})
  if(NOT F_SOURCE)
    set(F_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  endif()
  if(NOT F_SEEDS)
    string(REGEX REPLACE "_fuzz$" "" _stem ${name})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${_stem})
      set(F_SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${_stem})
    endif()
  endif()
  add_executable(${name} ${F_SOURCE})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(QV_LIBFUZZER)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY QV_FUZZERS ${name})
  elseif(BUILD_TESTING)
    target_link_libraries(${name} PRIVATE qv_fuzz_driver)
    add_test(NAME ${name}.smoke COMMAND ${name} -runs=20000 ${F_SEEDS})
    set_tests_properties(${name}.smoke PROPERTIES LABELS fuzz-smoke TIMEOUT 600 COST 30)
  else()
    target_link_libraries(${name} PRIVATE qv_fuzz_driver)
  endif()
endfunction()

# qv_bench(<name> SOURCES ... DEPS ...): Google Benchmark executables, run by `make bench`.
function(qv_bench name)
  cmake_parse_arguments(B "ASIO" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  if(B_ASIO OR QV_PCH_EVERYWHERE)
    qv_use_asio_pch(${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY QV_BENCHES ${name})
endfunction()
