kw_test(json
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/json_syntax_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/json_read_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/json_write_test.cpp
  DEPS kw_json)
