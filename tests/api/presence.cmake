# Join tickets, served in-process on both backends.
kw_test(api_presence
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ws_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/db/harness.cpp
  DEPS kw_api_presence
  LABELS db)
