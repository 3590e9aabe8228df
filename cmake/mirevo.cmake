# Warnings that hold for our own code only (third-party headers come in as SYSTEM).
set(MIREVO_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# mirevo_library(<name> DEPS <targets...>)
# Builds src/<name> (every .cpp below it) into the static library mirevo_<name>.
function(mirevo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(mirevo_${name} STATIC ${srcs})
  target_include_directories(mirevo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(mirevo_${name} PRIVATE ${MIREVO_WARNINGS})
  target_link_libraries(mirevo_${name} PUBLIC ${ARG_DEPS})
endfunction()

# mirevo_test_suite(<name> LIBS <targets...>)
# One test executable per library: every *_test.cpp below tests/<name>.
function(mirevo_test_suite name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${name}_tests ${srcs})
  target_compile_options(${name}_tests PRIVATE ${MIREVO_WARNINGS})
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name}_tests PRIVATE ${ARG_LIBS} mirevo_test_support mirevo_test_runtime_check GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name}_tests PRIVATE
    MIREVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MIREVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}_tests
    PROPERTIES LABELS ${name}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()

# mirevo_locale_tests(<name> SUITES <gtest suites...>)
# Registers the given suites of <name>_tests once more, prefixed "locale.",
# with MIREVO_TEST_LOCALE=de_DE.UTF-8 (a decimal-comma locale) and the label
# <name>-locale (one label: the discovered tests' properties cannot carry a
# list), which `ctest -L <name>` and `ctest -L locale` both match. The suite
# executable must include tests/test_locale.hpp, which switches the process
# locale when that variable is set.
function(mirevo_locale_tests name)
  cmake_parse_arguments(ARG "" "" "SUITES" ${ARGN})
  list(TRANSFORM ARG_SUITES APPEND ".*")
  list(JOIN ARG_SUITES ":" filter)
  gtest_discover_tests(${name}_tests
    TEST_PREFIX "locale."
    TEST_FILTER "${filter}"
    PROPERTIES LABELS ${name}-locale ENVIRONMENT "MIREVO_TEST_LOCALE=de_DE.UTF-8"
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()
