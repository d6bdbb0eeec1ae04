qv_fuzz(dns_sysconf_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/dns_sysconf_fuzz.cpp
        DEPS pelorix_dns_transport SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/dns_sysconf)
