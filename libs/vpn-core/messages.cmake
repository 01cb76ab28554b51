# App messages, their answer frames, the event buffer and the reason log forwarder.
list(APPEND QV_VPN_CORE_MESSAGES_SOURCES
  src/messages/event_buffer.cpp
  src/messages/answer_frame.cpp
  src/messages/app_messages.cpp
  src/messages/reason_log.cpp)
list(APPEND QV_VPN_CORE_MESSAGES_TESTS
  tests/event_buffer_test.cpp
  tests/answer_frame_test.cpp
  tests/app_messages_test.cpp
  tests/reason_log_test.cpp)
