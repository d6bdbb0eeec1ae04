qv_fuzz(srs_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/srs_fuzz.cpp
        DEPS pelorix_common_srs
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/srs)
