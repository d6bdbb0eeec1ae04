qv_fuzz(url_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/url_fuzz.cpp DEPS kit_url
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/url)
qv_fuzz(json_strip_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/json_strip_fuzz.cpp DEPS kit_json
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/json_strip)
