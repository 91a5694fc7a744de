# qb_embed_files(<out.cpp> NAMESPACE <ns> ENTRIES <function> <file> [<function> <file> ...])
#
# Generates <out.cpp> at build time holding each file's bytes as a constant
# array and, in namespace <ns>, a function `std::string_view <function>()`
# that returns them; the program never reads the files at run time. Declare
# the functions where they are used. The file is regenerated when one of
# the files changes.
set(QB_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake" CACHE INTERNAL "")

function(qb_embed_files out)
  cmake_parse_arguments(E "" "NAMESPACE" "ENTRIES" ${ARGN})
  list(LENGTH E_ENTRIES n)
  math(EXPR odd "${n} % 2")
  if(n EQUAL 0 OR odd)
    message(FATAL_ERROR "qb_embed_files: ENTRIES takes pairs of a function name and a file")
  endif()
  set(files)
  foreach(i RANGE 1 ${n} 2)
    if(i LESS n)
      list(GET E_ENTRIES ${i} f)
      list(APPEND files "${f}")
    endif()
  endforeach()
  # Lists cannot pass through -D as they are; "|" joins the pairs instead.
  list(JOIN E_ENTRIES "|" entries)
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} "-DQB_EMBED_OUT=${out}" "-DQB_EMBED_NAMESPACE=${E_NAMESPACE}"
            "-DQB_EMBED_ENTRIES=${entries}" -P "${QB_EMBED_SCRIPT}"
    DEPENDS ${files} "${QB_EMBED_SCRIPT}"
    COMMENT "Embedding ${out}"
    VERBATIM)
endfunction()
