tm_add_test(config_test SOURCES config_test.cpp LIBS tm_config)
