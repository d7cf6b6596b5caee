tm_add_test(exchange_test SOURCES exchange_test.cpp LIBS tm_server tm_errors tm_config)
tm_add_test(errors_test SOURCES errors_test.cpp LIBS tm_server tm_errors tm_config)
