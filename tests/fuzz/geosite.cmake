qv_fuzz(geosite_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/geosite_fuzz.cpp
        DEPS pelorix_common_geosite
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/geosite)
