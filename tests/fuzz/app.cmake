qv_fuzz(state_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/state_fuzz.cpp DEPS app_core
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/state)
qv_fuzz(deeplink_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/deeplink_fuzz.cpp DEPS app_core kit_text
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/deeplink)
