# korvan_unit_test(NAME SOURCES... [LIBS libs...] [TSAN] [TIMEOUT s])
#   A GoogleTest executable whose cases carry the label "unit"; the ASan/UBSan build runs these.
#   TSAN makes the label "unit-tsan": the ThreadSanitizer build runs these too (concurrency tests).
# korvan_system_test(NAME SOURCES... [LIBS libs...] [TIMEOUT s])
#   Label "system": real processes, namespaces, peers. A test program that depends on
#   korvan-preload (it gives host programs the preloadable library) gets "system-preload"
#   instead, so that the sanitizer builds, whose library only instrumented programs can load,
#   leave it out (-LE preload); -L system still takes it.
# korvan_test_area()
#   The directory the tests share (KORVAN_TEST_ROOT): ctest makes it before the tests that need
#   it and removes it after them (cmake/test-area.sh), for a whole run or for any part of one.
function(_korvan_gtest kind name)
  cmake_parse_arguments(T "TSAN" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Discovered tests take each property value as one word: a list (two labels, two variables)
  # would have its second item read as a property name. So one label ("unit-tsan" matches both
  # -L unit and -L tsan), and the environment, a list, is set by a script of its own that ctest
  # reads after the discovered tests (the discovery names them in ${name}_TESTS).
  set(labels ${kind})
  if(T_TSAN)
    set(labels ${kind}-tsan)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_LIST ${name}_TESTS
    PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
  set(env "KORVAN_TEST_ROOT=${KORVAN_TEST_ROOT}" "KORVAN_BUILD_DIR=${CMAKE_BINARY_DIR}")
  set(env_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake")
  file(WRITE "${env_script}"
       "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${env}]==]\n"
       "                       FIXTURES_REQUIRED korvan_test_area)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${env_script}")
  if(kind STREQUAL "system")
    # Its dependencies are added after it is made: look at them when the directory is done.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _korvan_preload_label [[${name}]] [[${env_script}]])")
  endif()
endfunction()

function(_korvan_preload_label name env_script)
  get_target_property(deps ${name} MANUALLY_ADDED_DEPENDENCIES)
  if(deps AND "korvan-preload" IN_LIST deps)
    file(APPEND "${env_script}"
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS system-preload)\nendif()\n")
  endif()
endfunction()

function(korvan_unit_test name)
  _korvan_gtest(unit ${name} ${ARGN})
endfunction()

function(korvan_system_test name)
  _korvan_gtest(system ${name} ${ARGN})
endfunction()

function(korvan_test_area)
  set(script "${PROJECT_SOURCE_DIR}/cmake/test-area.sh")
  add_test(NAME test-area-open COMMAND sh "${script}" open "${KORVAN_TEST_ROOT}")
  add_test(NAME test-area-close COMMAND sh "${script}" close "${KORVAN_TEST_ROOT}")
  set_tests_properties(test-area-open PROPERTIES FIXTURES_SETUP korvan_test_area TIMEOUT 60)
  set_tests_properties(test-area-close PROPERTIES FIXTURES_CLEANUP korvan_test_area TIMEOUT 60)
endfunction()
