# cmake -DINPUT=<file> -DOUTPUT=<source.cpp> -DGZIP=<gzip> -DNAME=<symbol> -P embed_gzip.cmake
#
# Compresses INPUT with gzip (no name or time stamp in the header, so the bytes
# depend on the content alone) and writes a C++ source defining
# `extern const std::string_view desktop::assets::<NAME>` over them.
execute_process(COMMAND "${GZIP}" -9 -n -c "${INPUT}"
                OUTPUT_FILE "${OUTPUT}.gz" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${INPUT}")
endif()
file(READ "${OUTPUT}.gz" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by embed_gzip.cmake; do not edit.
#include <string_view>

namespace desktop::assets {
namespace {
const unsigned char kBytes[] = {
${bytes}
};
}  // namespace
extern const std::string_view ${NAME};
const std::string_view ${NAME}(reinterpret_cast<const char*>(kBytes), sizeof kBytes);
}  // namespace desktop::assets
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
file(REMOVE "${OUTPUT}.gz")
