# Sign-in, guards, the admin user API and health, served in-process on both
# backends (PostgreSQL cases need KW_TEST_PG_URL, see scripts/with-postgres.sh).
kw_test(api_accounts
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/accounts_auth_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/accounts_guard_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/db/harness.cpp
  DEPS kw_api_accounts
  LABELS db)
