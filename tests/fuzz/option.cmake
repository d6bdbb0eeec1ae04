qv_fuzz(option_fuzz DEPS pelorix_option SEEDS ${PROJECT_SOURCE_DIR}/tests/fixtures/config)
