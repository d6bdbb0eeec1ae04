qv_fuzz(import_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/import_fuzz.cpp DEPS app_core
  SEEDS ${PROJECT_SOURCE_DIR}/tests/fixtures/subscriptions)
