# Turns the staged package folder into C++ data: one byte array per file, under the
# tree folder "plugin". Run as: cmake -DPACKAGE_DIR=... -DOUTPUT=... -P embed_package.cmake
if(NOT PACKAGE_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "embed_package: PACKAGE_DIR and OUTPUT are required")
endif()
file(GLOB_RECURSE files RELATIVE "${PACKAGE_DIR}" LIST_DIRECTORIES false "${PACKAGE_DIR}/*")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "embed_package: ${PACKAGE_DIR} holds no files")
endif()

set(arrays "")
set(table "")
set(index 0)
foreach(rel IN LISTS files)
  file(READ "${PACKAGE_DIR}/${rel}" hex HEX)
  file(SIZE "${PACKAGE_DIR}/${rel}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the data into lines so compiler messages stay readable.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char f${index}[] = {\n${bytes}0};\n")
  string(APPEND table "        {\"plugin/${rel}\", std::string_view(reinterpret_cast<const char*>(f${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from the package folder at build time. Do not edit.
#include \"package_tree.h\"

namespace orvella {
namespace {
${arrays}}  // namespace

const PackageTree& PackageTree::embedded() {
    static const PackageTree tree = PackageTree::fromStatic({
${table}    });
    return tree;
}

}  // namespace orvella
")
# Rewrite only on change, so an unchanged package does not recompile.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
