# cmake -DINPUT=<file> -DOUTPUT=<header> -DSYMBOL=<name> -P embed_text.cmake
# Writes a header that defines zilvane::<name> as a std::string_view over the
# file's bytes. The bytes are written as numbers, so any content is safe.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the list into lines of 16 bytes.
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 row)
string(REGEX REPLACE "(${row})" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from ${INPUT}; do not edit.
#pragma once

#include <string_view>

namespace zilvane {

inline constexpr char ${SYMBOL}_BYTES[] = {
  ${bytes}0x00};
inline constexpr std::string_view ${SYMBOL}{${SYMBOL}_BYTES, ${size}};

}  // namespace zilvane
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
