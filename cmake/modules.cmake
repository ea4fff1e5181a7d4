# kw_module(<name> SOURCES <files...> DEPS <targets...>)
# Declares the static library kw_<name>; include paths are rooted at src/.
function(kw_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kw_${name} STATIC ${M_SOURCES})
  target_include_directories(kw_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kw_${name} PUBLIC ${M_DEPS})
endfunction()

# kw_test(<name> SOURCES <files...> DEPS <targets...> [LABELS <labels...>])
# One test executable per module; the cases are registered with CTest one by one.
function(kw_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    KW_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KW_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/../shared/testdata"
    KW_SERVER_BINARY="$<TARGET_FILE:kompasswerft>")
  if(T_LABELS)
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
  else()
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
  endif()
endfunction()
