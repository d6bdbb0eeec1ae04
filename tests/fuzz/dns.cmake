qv_fuzz(dns_msg_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/dns_msg_fuzz.cpp DEPS kit_dns
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/dns_msg)
qv_fuzz(dns_text_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/dns_text_fuzz.cpp DEPS kit_dns
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/dns_text)
