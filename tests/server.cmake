# Server operations against a scripted peer, the domain connection against
# a loopback server, and the test client as a subprocess.
tm_add_test(server_test SOURCES server_test.cpp)
tm_add_test(server_domain_test SOURCES server_domain_test.cpp)
tm_add_test(app_test SOURCES app_test.cpp)
target_compile_definitions(app_test PRIVATE TMCLIENT_PROGRAM="$<TARGET_FILE:tmclient_program>")
add_dependencies(app_test tmclient_program)
