qv_fuzz(netstack_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/netstack_fuzz.cpp DEPS kit_netstack kit_os
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/netstack)
