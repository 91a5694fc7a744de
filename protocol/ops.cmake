# Turns protocol/ops.json into the two forms its users need, so the PC and
# the phone page always agree on the op codes:
#   <build>/generated/protocol/ops.hpp  (C++ ControlOp, SecureOp and their
#                                        names: target qb_protocol_ops)
#   <build>/generated/protocol/ops.js   (the page's Control and Secure codes;
#                                        path in QB_PROTOCOL_OPS_JS)
# A name that is not a plain identifier, a code outside one byte, or a code or
# name used twice in one class stops the configure step.
include_guard(GLOBAL)

set(_qb_ops_json "${CMAKE_CURRENT_LIST_DIR}/ops.json")
set(_qb_ops_out "${PROJECT_BINARY_DIR}/generated/protocol")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${_qb_ops_json}" "${CMAKE_CURRENT_LIST_DIR}/ops.hpp.in"
             "${CMAKE_CURRENT_LIST_DIR}/ops.js.in")

file(READ "${_qb_ops_json}" _qb_ops_text)

foreach(_qb_class IN ITEMS control secure)
  if(_qb_class STREQUAL "control")
    set(_qb_enum ControlOp)
  else()
    set(_qb_enum SecureOp)
  endif()
  string(JSON _qb_count ERROR_VARIABLE _qb_err LENGTH "${_qb_ops_text}" ${_qb_class})
  if(_qb_err OR _qb_count EQUAL 0)
    message(FATAL_ERROR "protocol/ops.json: '${_qb_class}' must be a list of ops: ${_qb_err}")
  endif()
  set(_qb_cpp_enum "")
  set(_qb_cpp_rows "")
  set(_qb_js_rows "")
  set(_qb_codes "")
  set(_qb_names "")
  math(EXPR _qb_last "${_qb_count} - 1")
  foreach(_qb_i RANGE ${_qb_last})
    string(JSON _qb_name ERROR_VARIABLE _qb_err GET "${_qb_ops_text}" ${_qb_class} ${_qb_i} name)
    string(JSON _qb_code ERROR_VARIABLE _qb_err2 GET "${_qb_ops_text}" ${_qb_class} ${_qb_i} code)
    if(_qb_err OR _qb_err2)
      message(FATAL_ERROR "protocol/ops.json: ${_qb_class} op ${_qb_i} needs a name and a code")
    endif()
    if(NOT _qb_name MATCHES "^[A-Z][A-Za-z0-9]*$")
      message(FATAL_ERROR "protocol/ops.json: '${_qb_name}' is not a name in UpperCamelCase")
    endif()
    if(NOT _qb_code MATCHES "^[0-9]+$" OR _qb_code GREATER 255)
      message(FATAL_ERROR "protocol/ops.json: ${_qb_name}'s code ${_qb_code} is not one byte")
    endif()
    if(_qb_code IN_LIST _qb_codes)
      message(FATAL_ERROR "protocol/ops.json: ${_qb_class} code ${_qb_code} is used twice")
    endif()
    if(_qb_name IN_LIST _qb_names)
      message(FATAL_ERROR "protocol/ops.json: ${_qb_class} name ${_qb_name} is used twice")
    endif()
    list(APPEND _qb_codes ${_qb_code})
    list(APPEND _qb_names ${_qb_name})
    # SetHistoryList -> SET_HISTORY_LIST, as the page spells it.
    string(REGEX REPLACE "([a-z0-9])([A-Z])" "\\1_\\2" _qb_js_name "${_qb_name}")
    string(TOUPPER "${_qb_js_name}" _qb_js_name)
    string(APPEND _qb_cpp_enum "  ${_qb_name} = ${_qb_code},\n")
    string(APPEND _qb_cpp_rows "    {${_qb_enum}::${_qb_name}, \"${_qb_name}\"},\n")
    string(APPEND _qb_js_rows "    ${_qb_js_name}: ${_qb_code},\n")
  endforeach()
  string(TOUPPER "${_qb_class}" _qb_upper)
  set(QB_OPS_${_qb_upper}_COUNT ${_qb_count})
  set(QB_OPS_${_qb_upper}_ENUM "${_qb_cpp_enum}")
  set(QB_OPS_${_qb_upper}_ROWS "${_qb_cpp_rows}")
  set(QB_OPS_${_qb_upper}_JS "${_qb_js_rows}")
endforeach()

configure_file("${CMAKE_CURRENT_LIST_DIR}/ops.hpp.in" "${_qb_ops_out}/ops.hpp" @ONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/ops.js.in" "${_qb_ops_out}/ops.js" @ONLY)

set(QB_PROTOCOL_OPS_JS "${_qb_ops_out}/ops.js" CACHE INTERNAL
    "Generated JavaScript module with the phone protocol's op codes")

add_library(qb_protocol_ops INTERFACE)
target_include_directories(qb_protocol_ops INTERFACE "${PROJECT_BINARY_DIR}/generated")
