qv_fuzz(option_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/option_fuzz.cpp DEPS pelorix_option
        SEEDS ${PROJECT_SOURCE_DIR}/tests/fixtures/config)
