qv_fuzz(state_fuzz DEPS app_core)
qv_fuzz(deeplink_fuzz DEPS app_core kit_text)
