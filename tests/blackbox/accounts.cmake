# Staff accounts against the server binary.
kw_test(blackbox_accounts
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/accounts_test.cpp
  DEPS kw_test_support nlohmann_json::nlohmann_json
  LABELS blackbox)
add_dependencies(test_blackbox_accounts kompasswerft)
