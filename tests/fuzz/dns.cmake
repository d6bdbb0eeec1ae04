qv_fuzz(dns_msg_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/dns_msg_fuzz.cpp DEPS kit_dns
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/dns_msg)
qv_fuzz(dns_text_fuzz SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/dns_text_fuzz.cpp DEPS kit_dns
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/dns_text)
if(QV_LIBFUZZER)
  # Coverage feedback from inside the codec, not only from the targets' own files.
  target_compile_options(kit_dns PRIVATE -fsanitize=fuzzer-no-link)
endif()
