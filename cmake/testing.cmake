# korvan_unit_test(NAME SOURCES... [LIBS libs...])
#   A GoogleTest executable whose cases carry the label "unit"; the sanitizer build runs these.
# korvan_system_test(NAME SOURCES... [LIBS libs...])
#   The same with the label "system": real processes, namespaces, peers. Only the main build runs them.
function(_korvan_gtest kind name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${kind} TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "KORVAN_TEST_ROOT=${KORVAN_TEST_ROOT};KORVAN_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

function(korvan_unit_test name)
  _korvan_gtest(unit ${name} ${ARGN})
endfunction()

function(korvan_system_test name)
  _korvan_gtest(system ${name} ${ARGN})
endfunction()
