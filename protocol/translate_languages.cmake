# Turns protocol/translate_languages.json (the AI translation targets: code,
# English name for the translate instruction, short label for the phone's
# buttons, native name for the dashboard's choice) into the two forms its
# users need:
#   <build>/generated/protocol/translate_languages.inc  (the C++ table's rows:
#                                        target qb_protocol_translate_languages)
#   <build>/generated/protocol/translate_languages.js   (the dashboard's list of
#                                        code and native name; path in
#                                        QB_TRANSLATE_LANGUAGES_JS)
# An empty field, a character that would need escaping, or a code used twice
# stops the configure step.
include_guard(GLOBAL)

set(_qb_tl_json "${CMAKE_CURRENT_LIST_DIR}/translate_languages.json")
set(_qb_tl_out "${PROJECT_BINARY_DIR}/generated/protocol")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${_qb_tl_json}" "${CMAKE_CURRENT_LIST_DIR}/translate_languages.inc.in"
             "${CMAKE_CURRENT_LIST_DIR}/translate_languages.js.in")

file(READ "${_qb_tl_json}" _qb_tl_text)
string(JSON _qb_tl_count ERROR_VARIABLE _qb_err LENGTH "${_qb_tl_text}" languages)
if(_qb_err OR _qb_tl_count EQUAL 0)
  message(FATAL_ERROR "protocol/translate_languages.json: 'languages' must be a list: ${_qb_err}")
endif()

# The control characters, for the check below.
string(ASCII 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 127
       _qb_tl_controls)
set(QB_TRANSLATE_LANGUAGES_CPP "")
set(QB_TRANSLATE_LANGUAGES_JS_ROWS "")
set(_qb_tl_codes "")
math(EXPR _qb_tl_last "${_qb_tl_count} - 1")
foreach(_qb_i RANGE ${_qb_tl_last})
  foreach(_qb_field code name label native)
    string(JSON _qb_${_qb_field} ERROR_VARIABLE _qb_err GET "${_qb_tl_text}" languages ${_qb_i} ${_qb_field})
    if(_qb_err OR _qb_${_qb_field} STREQUAL "")
      message(FATAL_ERROR "protocol/translate_languages.json: row ${_qb_i} needs a '${_qb_field}'")
    endif()
    # No quote, backslash or control character: the same bytes then read as
    # a C++ and a JavaScript string literal without any escaping.
    if(_qb_${_qb_field} MATCHES "[\"\\\\${_qb_tl_controls}]")
      message(FATAL_ERROR "protocol/translate_languages.json: row ${_qb_i}'s ${_qb_field} "
                          "holds a quote, a backslash or a control character")
    endif()
  endforeach()
  if(NOT _qb_code MATCHES "^[A-Za-z]+(-[A-Za-z0-9]+)*$")
    message(FATAL_ERROR "protocol/translate_languages.json: '${_qb_code}' is not a language tag")
  endif()
  if(_qb_code IN_LIST _qb_tl_codes)
    message(FATAL_ERROR "protocol/translate_languages.json: code ${_qb_code} is used twice")
  endif()
  list(APPEND _qb_tl_codes ${_qb_code})
  string(APPEND QB_TRANSLATE_LANGUAGES_CPP "    {\"${_qb_code}\", \"${_qb_name}\", \"${_qb_label}\"},\n")
  string(APPEND QB_TRANSLATE_LANGUAGES_JS_ROWS "  Object.freeze([\"${_qb_code}\", \"${_qb_native}\"]),\n")
endforeach()
set(QB_TRANSLATE_LANGUAGES_COUNT ${_qb_tl_count})

configure_file("${CMAKE_CURRENT_LIST_DIR}/translate_languages.inc.in"
               "${_qb_tl_out}/translate_languages.inc" @ONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/translate_languages.js.in"
               "${_qb_tl_out}/translate_languages.js" @ONLY)

set(QB_TRANSLATE_LANGUAGES_JS "${_qb_tl_out}/translate_languages.js" CACHE INTERNAL
    "Generated script with the AI translation targets' codes and native names")

add_library(qb_protocol_translate_languages INTERFACE)
target_include_directories(qb_protocol_translate_languages INTERFACE "${PROJECT_BINARY_DIR}/generated")
