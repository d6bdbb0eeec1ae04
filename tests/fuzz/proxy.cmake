qv_fuzz(proxy_request_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/proxy_request_fuzz.cpp
        DEPS pelorix_common_socks pelorix_common_httpproxy pelorix_common_uot
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/proxy_request)
