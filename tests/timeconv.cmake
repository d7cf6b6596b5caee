tm_add_test(timeconv_test SOURCES timeconv_test.cpp LIBS tm_timeconv tm_errors tm_server)
