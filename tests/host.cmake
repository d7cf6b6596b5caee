# The library inside a host program: a host that uses libxml2 itself (from a
# second thread, and through a text reader between library calls), and two
# threads each failing and reading back its own error record.
tm_add_test(host_test SOURCES host_test.cpp)
tm_add_test(host_threads_test SOURCES host_threads_test.cpp)
