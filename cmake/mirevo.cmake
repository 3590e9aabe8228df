# Warnings that hold for our own code only (third-party headers come in as SYSTEM).
set(MIREVO_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# The libraries from left to right: a library may depend only on libraries to
# its left, and sees only their headers and its own.
set(MIREVO_LAYERS foundation platform media library peer mixer source broadcast app)

include(${CMAKE_CURRENT_LIST_DIR}/mirevo_glob.cmake)

# _mirevo_include_root(<target> <prefix> <folder>)
# Gives <target> an include folder of its own in the build tree that holds
# only a link named <prefix> to <folder>, so that "<prefix>/x.hpp" resolves
# for the target and for whoever links it, and no other folder of the tree
# does. Paths that error reports record still read as in the source tree.
function(_mirevo_include_root target prefix folder)
  set(root ${CMAKE_BINARY_DIR}/include/${prefix})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${folder} ${root}/${prefix} SYMBOLIC)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${folder})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  else()
    set(scope PUBLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
  target_compile_options(${target} ${scope} -fmacro-prefix-map=${root}/${prefix}/=${rel}/)
endfunction()

# mirevo_library(<name> DEPS <targets...>)
# Builds src/<name> (every .cpp below it) into the static library mirevo_<name>.
# Its headers are "<name>/..." to itself and to the libraries that link it;
# a project library in DEPS must stand to the left of <name>.
function(mirevo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  list(FIND MIREVO_LAYERS ${name} layer)
  if(layer LESS 0)
    message(FATAL_ERROR "mirevo_library(${name}): not in MIREVO_LAYERS")
  endif()
  foreach(dep ${ARG_DEPS})
    if(dep MATCHES "^mirevo_(.+)$")
      list(FIND MIREVO_LAYERS ${CMAKE_MATCH_1} dep_layer)
      if(dep_layer LESS 0 OR NOT dep_layer LESS layer)
        message(FATAL_ERROR "mirevo_library(${name}): ${dep} does not stand to the left of ${name}")
      endif()
    endif()
  endforeach()
  mirevo_glob(srcs GLOB_RECURSE "${CMAKE_CURRENT_SOURCE_DIR}" CONFIGURE_DEPENDS *.cpp *.c)
  add_library(mirevo_${name} STATIC ${srcs})
  _mirevo_include_root(mirevo_${name} ${name} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(mirevo_${name} PRIVATE ${MIREVO_WARNINGS})
  target_link_libraries(mirevo_${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL PROPERTY mirevo_${name}_deps ${ARG_DEPS})
endfunction()

# mirevo_layering_checks()
# For every pair of built libraries, a test that compiles a file of the left
# one including a header of the right one and passes only when the compiler
# does not find that header; for every built library, a test that it links
# exactly the project libraries whose headers it includes. Call it after
# every library is added.
function(mirevo_layering_checks)
  set(built)
  foreach(lib ${MIREVO_LAYERS})
    if(TARGET mirevo_${lib})
      list(APPEND built ${lib})
      get_property(deps GLOBAL PROPERTY mirevo_${lib}_deps)
      add_test(NAME layering.${lib}_links_what_it_includes
        COMMAND ${CMAKE_COMMAND} -DLIB=${lib} -DDIR=${CMAKE_SOURCE_DIR}/src/${lib} "-DDEPS=${deps}"
                "-DLAYERS=${MIREVO_LAYERS}" -P ${CMAKE_SOURCE_DIR}/cmake/mirevo_links_check.cmake)
      set_tests_properties(layering.${lib}_links_what_it_includes PROPERTIES LABELS layering)
    endif()
  endforeach()
  set(dir ${CMAKE_BINARY_DIR}/layering)
  foreach(left ${built})
    set(seen_left FALSE)
    foreach(right ${built})
      if(right STREQUAL left)
        set(seen_left TRUE)
        continue()
      endif()
      if(NOT seen_left)
        continue()
      endif()
      mirevo_glob(hdrs GLOB_RECURSE "${CMAKE_SOURCE_DIR}/src" ${right}/*.hpp)
      list(SORT hdrs)
      list(GET hdrs 0 hdr)
      set(probe layering_${left}_includes_${right})
      file(CONFIGURE OUTPUT ${dir}/${probe}.cpp CONTENT "#include \"${hdr}\"\n")
      add_library(${probe} OBJECT EXCLUDE_FROM_ALL ${dir}/${probe}.cpp)
      target_link_libraries(${probe} PRIVATE mirevo_${left})
      add_test(NAME layering.${left}_cannot_include_${right}
        COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${probe})
      string(REPLACE "." "\\." hdr_re ${hdr})
      # The compile fails by design, so the compiler cache has nothing to
      # keep: it is left out, and does not make its folder and counts in the
      # home of whoever runs the tests.
      set_tests_properties(layering.${left}_cannot_include_${right} PROPERTIES
        LABELS layering
        PASS_REGULAR_EXPRESSION "${hdr_re}: No such file or directory"
        RESOURCE_LOCK build_tree
        ENVIRONMENT CCACHE_DISABLE=1)
    endforeach()
  endforeach()
endfunction()

# mirevo_test_suite(<name> LIBS <targets...>)
# One test executable per library: every *_test.cpp below tests/<name>. It
# sees the headers of the libraries it links and the test support's
# "support/..."; a helper of one folder of tests is included by its own name.
function(mirevo_test_suite name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  mirevo_glob(srcs GLOB_RECURSE "${CMAKE_CURRENT_SOURCE_DIR}" CONFIGURE_DEPENDS *_test.cpp)
  add_executable(${name}_tests ${srcs})
  target_compile_options(${name}_tests PRIVATE ${MIREVO_WARNINGS})
  target_link_libraries(${name}_tests PRIVATE ${ARG_LIBS} mirevo_test_support mirevo_test_runtime_check GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name}_tests PRIVATE
    MIREVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MIREVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}_tests
    PROPERTIES LABELS ${name}
    TEST_LIST ${name}_tests_TESTS
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()

# mirevo_test_labels(<name> <label> SUITES <gtest suites...>)
# Gives the discovered tests of the given suites of <name>_tests (not their
# locale runs) the label <label> beside <name> and the labels given before.
# An entry with a dot names one test of a suite (suite.Test) instead.
# Labels in use: "outside-input", the suites of code that reads bytes from
# the network or from files and of the hostile bytes fed to it; "threads",
# the suites of queues, capture, the agent and the recorders, and the tests
# that paint or feed the mixer on several threads. CI runs the
# first once more under AddressSanitizer and UBSan; `scripts/sanitize thread
# -L threads` runs the second under ThreadSanitizer.
#
# The tests are discovered when ctest runs, and discovery hands a single
# label on, so a script that ctest reads after the discovered tests adds the
# others. A suite or test named here that the program does not hold is
# reported.
function(mirevo_test_labels name label)
  cmake_parse_arguments(ARG "" "" "SUITES" ${ARGN})
  # One script per call: a second call for the same library and label adds
  # its suites instead of replacing the first call's.
  get_property(calls GLOBAL PROPERTY mirevo_test_label_calls)
  if(NOT calls)
    set(calls 0)
  endif()
  math(EXPR calls "${calls} + 1")
  set_property(GLOBAL PROPERTY mirevo_test_label_calls ${calls})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests_label_${label}_${calls}.cmake)
  set(body "")
  foreach(suite ${ARG_SUITES})
    if(suite MATCHES "\\.")
      string(REPLACE "." "\\\\." pattern "^${suite}$")
    else()
      set(pattern "^${suite}\\\\.")
    endif()
    string(APPEND body
      "set(found FALSE)\n"
      "foreach(t IN LISTS ${name}_tests_TESTS)\n"
      "  if(t MATCHES \"${pattern}\")\n"
      "    list(APPEND mirevo_labels_\${t} ${label})\n"
      "    set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${name};\${mirevo_labels_\${t}}\")\n"
      "    set(found TRUE)\n"
      "  endif()\n"
      "endforeach()\n"
      "if(${name}_tests_TESTS AND NOT found)\n"
      "  message(WARNING \"${name}_tests has no suite or test ${suite} to label ${label}\")\n"
      "endif()\n")
  endforeach()
  file(WRITE ${script} "${body}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# mirevo_locale_tests(<name> SUITES <gtest suites...>)
# Registers the given suites of <name>_tests once more, prefixed "locale.",
# with MIREVO_TEST_LOCALE=de_DE.UTF-8 (a decimal-comma locale) and the label
# <name>-locale (one label: the discovered tests' properties cannot carry a
# list), which `ctest -L <name>` and `ctest -L locale` both match. The suite
# executable must include "support/test_locale.hpp", which switches the process
# locale when that variable is set.
function(mirevo_locale_tests name)
  cmake_parse_arguments(ARG "" "" "SUITES" ${ARGN})
  list(TRANSFORM ARG_SUITES APPEND ".*")
  list(JOIN ARG_SUITES ":" filter)
  gtest_discover_tests(${name}_tests
    TEST_PREFIX "locale."
    TEST_FILTER "${filter}"
    PROPERTIES LABELS ${name}-locale ENVIRONMENT "MIREVO_TEST_LOCALE=de_DE.UTF-8"
    TEST_LIST ${name}_tests_locale_TESTS
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()
