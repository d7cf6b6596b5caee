# The error record's stack query reaches the exchange (tm_server), which
# reads its settings through tm_config.
tm_add_test(timeconv_test SOURCES timeconv_test.cpp)
