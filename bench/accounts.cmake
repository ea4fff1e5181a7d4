# Sign-in load against the server binary (needs the test support library).
if(TARGET kw_test_support)
  add_executable(bench_sign_in_load ${CMAKE_CURRENT_LIST_DIR}/accounts/sign_in_load.cpp)
  target_link_libraries(bench_sign_in_load PRIVATE kw_test_support kw_auth fmt::fmt nlohmann_json::nlohmann_json)
  target_include_directories(bench_sign_in_load PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(bench_sign_in_load PRIVATE KW_SERVER_BINARY="$<TARGET_FILE:kompasswerft>")
  add_dependencies(bench_sign_in_load kompasswerft)
endif()
