# Turns protocol/labels.json into the two forms its users need, so the PC and
# the phone page always carry the same bytes:
#   <build>/generated/protocol/labels.hpp  (C++: target qb_protocol_labels)
#   <build>/generated/protocol/labels.js   (the phone page and the node tests;
#                                           path in QB_PROTOCOL_LABELS_JS)
# A label of the wrong length or with characters that would need escaping
# stops the configure step.
include_guard(GLOBAL)

set(_qb_labels_json "${CMAKE_CURRENT_LIST_DIR}/labels.json")
set(_qb_labels_out "${PROJECT_BINARY_DIR}/generated/protocol")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${_qb_labels_json}" "${CMAKE_CURRENT_LIST_DIR}/labels.hpp.in"
             "${CMAKE_CURRENT_LIST_DIR}/labels.js.in")

file(READ "${_qb_labels_json}" _qb_labels_text)

# name in labels.json -> required length in bytes
foreach(_qb_pair IN ITEMS "INFO_C2S:16" "INFO_S2C:16" "LAN_PROBE_LABEL:22")
  string(REPLACE ":" ";" _qb_pair "${_qb_pair}")
  list(GET _qb_pair 0 _qb_name)
  list(GET _qb_pair 1 _qb_len)
  string(JSON _qb_value ERROR_VARIABLE _qb_err GET "${_qb_labels_text}" labels ${_qb_name})
  if(_qb_err)
    message(FATAL_ERROR "protocol/labels.json: label ${_qb_name} is missing: ${_qb_err}")
  endif()
  string(JSON _qb_type TYPE "${_qb_labels_text}" labels ${_qb_name})
  if(NOT _qb_type STREQUAL "STRING")
    message(FATAL_ERROR "protocol/labels.json: label ${_qb_name} must be a string")
  endif()
  # Printable ASCII without quote or backslash: the same bytes then read as
  # a C++ and a JavaScript string literal without any escaping.
  if(_qb_value MATCHES "[^ -~]" OR _qb_value MATCHES "[\"\\\\]")
    message(FATAL_ERROR "protocol/labels.json: label ${_qb_name} must be printable ASCII "
                        "without quote or backslash")
  endif()
  string(LENGTH "${_qb_value}" _qb_actual)
  if(NOT _qb_actual EQUAL _qb_len)
    message(FATAL_ERROR "protocol/labels.json: label ${_qb_name} is ${_qb_actual} bytes, "
                        "it must be exactly ${_qb_len}")
  endif()
  set(QB_LABEL_${_qb_name} "${_qb_value}")
endforeach()

if(QB_LABEL_INFO_C2S STREQUAL QB_LABEL_INFO_S2C)
  message(FATAL_ERROR "protocol/labels.json: INFO_C2S and INFO_S2C must differ")
endif()

configure_file("${CMAKE_CURRENT_LIST_DIR}/labels.hpp.in" "${_qb_labels_out}/labels.hpp" @ONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/labels.js.in" "${_qb_labels_out}/labels.js" @ONLY)

set(QB_PROTOCOL_LABELS_JS "${_qb_labels_out}/labels.js" CACHE INTERNAL
    "Generated JavaScript module with the protocol labels")

add_library(qb_protocol_labels INTERFACE)
target_include_directories(qb_protocol_labels INTERFACE "${PROJECT_BINARY_DIR}/generated")
