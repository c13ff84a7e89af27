# Writes OUT, a C++ source holding every entry of DIR matching *.sql as a
# MigrationSource: run as cmake -DDIR=... -DOUT=... -P embed_migrations.cmake.
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${DIR} ${DIR}/*.sql)
list(SORT entries)
set(body "")
set(table "")
set(i 0)
foreach(name IN LISTS entries)
  if(IS_DIRECTORY ${DIR}/${name})
    string(APPEND table "    {\"${name}\", nullptr, 0, true},\n")
  else()
    file(READ ${DIR}/${name} hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND body "const unsigned char k${i}[] = {${bytes}0x00};\n")
    string(APPEND table "    {\"${name}\", k${i}, ${size}, false},\n")
  endif()
  math(EXPR i "${i} + 1")
endforeach()
set(content "// Generated from src/store/migrations at build time; do not edit.
#include \"store/migrate.h\"

namespace korvanta::store {
namespace {
${body}
struct Embedded {
  const char* name;
  const unsigned char* data;
  unsigned long size;
  bool is_dir;
};
const Embedded kFiles[] = {
${table}    {nullptr, nullptr, 0, false},
};
}  // namespace

const MigrationSource& EmbeddedMigrations() {
  static const MemoryMigrations* src = [] {
    std::vector<MemoryMigrations::File> files;
    for (const Embedded* e = kFiles; e->name != nullptr; ++e) {
      files.push_back({e->name,
                       e->data ? std::string(reinterpret_cast<const char*>(e->data), e->size)
                               : std::string(),
                       e->is_dir});
    }
    return new MemoryMigrations(std::move(files));
  }();
  return *src;
}

}  // namespace korvanta::store
")
# Only touch the output when it changes, so builds stay incremental.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUT} "${content}")
