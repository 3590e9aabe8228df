# mirevo_glob(<var> GLOB|GLOB_RECURSE <folder> [CONFIGURE_DEPENDS] <patterns...>)
# The files below <folder> that match the patterns (relative to it), given
# relative to it. The checkout's path may hold what a glob reads as its own
# ('[', '?', '*'): each stands for itself here. And a list whose items hold a
# '[' that is not closed is one item to CMake, so none of the paths given
# holds the checkout's.
function(mirevo_glob var mode folder)
  cmake_parse_arguments(ARG "CONFIGURE_DEPENDS" "" "" ${ARGN})
  set(depends)
  if(ARG_CONFIGURE_DEPENDS)
    set(depends CONFIGURE_DEPENDS)
  endif()
  string(REGEX REPLACE "([[?*])" "[\\1]" root "${folder}")
  set(found)
  # One glob per pattern: a list of the patterns would hold the path.
  foreach(pattern IN LISTS ARG_UNPARSED_ARGUMENTS)
    file(${mode} some ${depends} RELATIVE "${folder}" "${root}/${pattern}")
    list(APPEND found ${some})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()
