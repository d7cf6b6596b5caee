tm_add_test(fault_injection_test SOURCES fault_injection_test.cpp)
# The test observes every allocation size of the code linked into it.
target_link_options(fault_injection_test PRIVATE
  -Wl,--wrap=malloc -Wl,--wrap=calloc -Wl,--wrap=realloc)
