kw_test(json_schema
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/json_schema_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/json_schema_suite_test.cpp
  DEPS kw_schema)

kw_test(yaml
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/yaml_test.cpp
  DEPS kw_schema)
