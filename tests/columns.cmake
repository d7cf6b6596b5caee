# Column reads and reply time limits: against a scripted peer, a peer that
# answers with replies larger than the socket buffers, and tmsim.
if(TARGET tmsim)
  tm_add_test(columns_test SOURCES columns_test.cpp)
  add_dependencies(columns_test tmsim)
endif()
tm_add_test(timeout_test SOURCES timeout_test.cpp)
