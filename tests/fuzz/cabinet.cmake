qv_fuzz(cabinet_tokens_fuzz DEPS app_core)
qv_fuzz(cabinet_subscriptions_fuzz DEPS app_core)
qv_fuzz(qrvn_panel_fuzz DEPS app_core)
