# JSON Schema 2020-12 validation and the YAML reader of content files.
kw_module(schema
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/json_schema.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/json_schema_compile.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/json_schema_validate.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/json_schema_value.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/json_schema_regex.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/json_schema_uri.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/yaml.cpp
  DEPS kw_util nlohmann_json::nlohmann_json yaml-cpp Boost::regex Boost::url ICU::uc ICU::i18n fmt::fmt)
