# cmake -DINPUT=<file> -DOUTPUT=<source.cpp> [-DGZIP=<gzip>] -DNAME=<symbol> -P embed_gzip.cmake
#
# Writes a C++ source defining `extern const std::string_view desktop::assets::<NAME>`
# over INPUT's bytes: compressed with gzip when GZIP names the program (no
# name or time stamp in the header, so the bytes depend on the content
# alone), else as they stand.
if(GZIP)
  execute_process(COMMAND "${GZIP}" -9 -n -c "${INPUT}"
                  OUTPUT_FILE "${OUTPUT}.gz" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${INPUT}")
  endif()
  file(READ "${OUTPUT}.gz" hex HEX)
  file(REMOVE "${OUTPUT}.gz")
else()
  file(READ "${INPUT}" hex HEX)
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by embed_gzip.cmake; do not edit.
#include <string_view>

namespace desktop::assets {
namespace {
const unsigned char ${NAME}_bytes[] = {
${bytes}
};
}  // namespace
extern const std::string_view ${NAME};
const std::string_view ${NAME}(reinterpret_cast<const char*>(${NAME}_bytes), sizeof ${NAME}_bytes);
}  // namespace desktop::assets
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
