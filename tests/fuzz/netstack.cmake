qv_fuzz(netstack_fuzz DEPS kit_netstack kit_os)
