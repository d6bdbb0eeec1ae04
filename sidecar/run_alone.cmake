# Read by ctest after the sidecar's tests are listed. The mKCP file transfers against v2ray run
# alone: twice in a whole run, started among the heaviest tests, one transfer was cut part-way,
# while alone (and all seven at once beside ten busy cores) they pass.
foreach(header none srtp utp wechat_video dtls wireguard seed)
  set_tests_properties("Headers/EngineKCPTest.CarriesTheFile/${header}" PROPERTIES RUN_SERIAL TRUE)
endforeach()
