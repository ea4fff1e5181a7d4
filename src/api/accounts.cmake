# Sign-in, access guards, the admin user API and the health endpoint.
# Included from src/api/CMakeLists.txt after kw_api is declared.
kw_module(api_accounts
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/auth.cpp
    ${CMAKE_CURRENT_LIST_DIR}/admin_auth.cpp
    ${CMAKE_CURRENT_LIST_DIR}/users.cpp
    ${CMAKE_CURRENT_LIST_DIR}/health.cpp
  DEPS kw_api kw_domain kw_auth kw_db kw_presence kw_json)
