tm_add_test(chooser_test SOURCES chooser_test.cpp LIBS tm_chooser tm_server tm_errors tm_timeconv tm_config)
