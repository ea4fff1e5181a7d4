# The strict JSON toolkit: typed record reading with member paths, writers,
# and a strict parser for dynamic values.
kw_module(json
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/json_error.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/json_syntax.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/json_source.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/json_write.cpp
  DEPS kw_util nlohmann_json::nlohmann_json)
