# Writes the migration scripts into a C++ source as byte-exact constants.
#   cmake -DSOURCE_DIR=<migrations dir> -DOUTPUT=<file.cpp> -P embed_migrations.cmake
# Each script is <dialect>/<NNNN>_<description words>.sql; the version is the
# number and the description the words joined by blanks.
cmake_minimum_required(VERSION 3.25)

set(out "// Generated from src/db/migrations by embed_migrations.cmake; do not edit.\n")
string(APPEND out "#include \"db/migrate.hpp\"\n\nnamespace kw::db::migrate {\n\nnamespace {\n")
set(tables "")
foreach(dialect sqlite postgres)
  file(GLOB scripts RELATIVE ${SOURCE_DIR}/${dialect} ${SOURCE_DIR}/${dialect}/*.sql)
  list(SORT scripts)
  set(entries "")
  foreach(name ${scripts})
    if(NOT name MATCHES "^([0-9]+)_([a-z0-9_]+)\\.sql$")
      message(FATAL_ERROR "migration file name not understood: ${dialect}/${name}")
    endif()
    math(EXPR version "${CMAKE_MATCH_1}")
    string(REPLACE "_" " " description "${CMAKE_MATCH_2}")
    file(READ ${SOURCE_DIR}/${dialect}/${name} bytes HEX)
    string(LENGTH "${bytes}" hex_length)
    math(EXPR length "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${bytes}")
    string(APPEND out "constexpr char k_${dialect}_${version}[] = \"${escaped}\";\n")
    string(APPEND entries "    {${version}, \"${description}\", Sql(std::string_view(k_${dialect}_${version}, ${length}))},\n")
  endforeach()
  string(APPEND tables "const Script k_${dialect}[] = {\n${entries}};\n")
endforeach()
string(APPEND out "\n${tables}\n}  // namespace\n\n")
string(APPEND out "std::span<const Script> embedded_scripts(Dialect dialect) {\n")
string(APPEND out "  if (dialect == Dialect::Sqlite) return k_sqlite;\n  return k_postgres;\n}\n\n")
string(APPEND out "}  // namespace kw::db::migrate\n")

file(WRITE ${OUTPUT} "${out}")
