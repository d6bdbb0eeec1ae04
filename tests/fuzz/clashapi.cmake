qv_fuzz(clashapi_request_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/clashapi_request_fuzz.cpp
        DEPS pelorix_experimental_clashapi SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/clashapi_request)
