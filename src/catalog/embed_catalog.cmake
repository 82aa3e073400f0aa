# Writes a C++ source holding the bytes of the catalog document.
#   cmake -DINPUT=catalog.json -DOUTPUT=catalog_embedded.cpp -P embed_catalog.cmake
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _hex_len)
math(EXPR _size "${_hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
# Break the array into lines of 32 bytes so compilers and editors stay happy.
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" _bytes "${_bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from catalog.json at build time; do not edit.\n"
"#include <cstddef>\n"
"namespace velto::catalog {\n"
"extern const char kEmbeddedCatalog[];\n"
"extern const std::size_t kEmbeddedCatalogSize;\n"
"const char kEmbeddedCatalog[] = {\n${_bytes}\n'\\0'};\n"
"const std::size_t kEmbeddedCatalogSize = ${_size};\n"
"}  // namespace velto::catalog\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
