# The TUN interface behind a descriptor and sockets bound to an interface, for the engines and
# the tunnel's health probe through their hosts.
if(QV_FUZZ)
  return()
endif()

qv_library(qv_netext_tun
  SOURCES src/tun/tun.cpp
  PUBLIC_DEPS qv_netext_headers qv_base)

qv_test(qv_netext_tun_tests SOURCES tests/tun/tun_test.cpp DEPS qv_netext_tun)
