qv_fuzz(http_response_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/http_response_fuzz.cpp
        DEPS kit_http pelorix_common_socks qv_fuzz_stream
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/http_response)
qv_fuzz(h2_response_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/h2_response_fuzz.cpp
        DEPS kit_http pelorix_common_socks qv_fuzz_stream
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/h2_response)
