qv_fuzz(netlink_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/netlink_fuzz.cpp
        DEPS pelorix_route_network SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/netlink)
