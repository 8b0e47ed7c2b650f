# Unity builds for the test command's trees (-DQEX_UNITY=ON): each target's C++ sources are
# compiled a few at a time through one generated file, so the heavy headers (GoogleTest,
# simdjson, Boost, spdlog) are parsed once per group instead of once per source.
#
# CMake's own UNITY_BUILD writes absolute paths into its generated files, so two clones of the
# project never share a compiler-cache entry. These files name each source relative to the
# generated file itself, the same in every clone whose build folder sits in the checkout.
#
# Left out of the groups: sources with their own compile properties (definitions, options,
# include folders), generated sources, sources marked SKIP_UNITY_BUILD_INCLUSION, and
# anything that is not a .cpp file.

set(QEX_UNITY_GROUP_SIZE 8 CACHE STRING "Sources per unity group")

# The sources of `target` (declared in `dir`) that may share a group.
function(qex_unity_candidates target dir out)
  get_target_property(sources ${target} SOURCES)
  set(picked)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$" OR src MATCHES "^\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    set(own FALSE)
    foreach(prop GENERATED SKIP_UNITY_BUILD_INCLUSION COMPILE_DEFINITIONS COMPILE_OPTIONS
                 COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${path} DIRECTORY ${dir} ${prop})
      if(value)
        set(own TRUE)
      endif()
    endforeach()
    if(NOT own AND EXISTS ${path})
      list(APPEND picked ${src})
    endif()
  endforeach()
  set(${out} ${picked} PARENT_SCOPE)
endfunction()

function(qex_unity_target target dir bindir)
  qex_unity_candidates(${target} ${dir} candidates)
  list(LENGTH candidates count)
  if(count LESS 2)
    return()
  endif()
  set(folder ${bindir}/${target}.unity)
  get_target_property(sources ${target} SOURCES)
  list(REMOVE_ITEM sources ${candidates})
  set(group 0)
  math(EXPR last "${count} - 1")
  foreach(first RANGE 0 ${last} ${QEX_UNITY_GROUP_SIZE})
    list(SUBLIST candidates ${first} ${QEX_UNITY_GROUP_SIZE} members)
    set(content "")
    foreach(src IN LISTS members)
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${folder} OUTPUT_VARIABLE relative)
      string(APPEND content "#include \"${relative}\"\n")
    endforeach()
    file(CONFIGURE OUTPUT ${folder}/group_${group}.cpp CONTENT "${content}")
    list(APPEND sources ${folder}/group_${group}.cpp)
    math(EXPR group "${group} + 1")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${sources})
endfunction()

# Every library and program declared in `dir` and the folders below it.
function(qex_unity_build dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(bindir DIRECTORY ${dir} PROPERTY BINARY_DIR)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      qex_unity_target(${target} ${dir} ${bindir})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    qex_unity_build(${sub})
  endforeach()
endfunction()
