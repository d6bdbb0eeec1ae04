qv_fuzz(import_fuzz DEPS app_core SEEDS ${PROJECT_SOURCE_DIR}/tests/fixtures/subscriptions)
