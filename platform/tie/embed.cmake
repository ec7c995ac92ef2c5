# cmake -DIN=<guard program> -DOUT=<source file> -P embed.cmake
# Writes the guard program's bytes as a C++ array for process.cpp.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.part
  "// Generated from the tie guard program; do not edit.\n"
  "#include <cstddef>\n"
  "namespace platform::process::detail {\n"
  "extern const unsigned char kTieGuardImage[] = {\n${bytes}};\n"
  "extern const std::size_t kTieGuardImageSize = sizeof kTieGuardImage;\n"
  "}  // namespace platform::process::detail\n")
file(RENAME ${OUT}.part ${OUT})
