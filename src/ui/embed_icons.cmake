# Writes the four tray ICO files as byte arrays into one C++ source (OUT),
# read from the folder ICONS.
set(_body "// Generated from src/ui/icons by embed_icons.cmake.\n#include \"ui/status_icon_files.hpp\"\n\nnamespace qb {\nnamespace {\n")
foreach(_colour grey red orange green)
  file(READ "${ICONS}/tray-${_colour}.ico" _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _body "const unsigned char k_${_colour}[] = {${_bytes}};\n")
endforeach()
string(APPEND _body "}  // namespace\n\n"
  "std::span<const unsigned char> status_icon_file(IconColour colour) {\n"
  "  switch (colour) {\n"
  "    case IconColour::Grey: return k_grey;\n"
  "    case IconColour::Red: return k_red;\n"
  "    case IconColour::Orange: return k_orange;\n"
  "    case IconColour::Green: return k_green;\n"
  "  }\n  return k_grey;\n}\n\n}  // namespace qb\n")
file(WRITE "${OUT}.tmp" "${_body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
