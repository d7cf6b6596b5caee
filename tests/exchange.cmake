tm_add_test(exchange_test SOURCES exchange_test.cpp)
tm_add_test(errors_test SOURCES errors_test.cpp)
