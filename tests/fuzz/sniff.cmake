qv_fuzz(sniff_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/sniff_fuzz.cpp
        DEPS pelorix_common_sniff
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/sniff)
