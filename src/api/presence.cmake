# Join tickets for the presence rooms.
# Included from src/api/CMakeLists.txt after kw_api is declared.
kw_module(api_presence
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ws.cpp
  DEPS kw_api kw_api_accounts kw_auth kw_json)
