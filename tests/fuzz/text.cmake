qv_fuzz(base64_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/base64_fuzz.cpp DEPS kit_text
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/base64)
