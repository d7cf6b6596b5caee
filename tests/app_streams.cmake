# The test client against tmsim with its standard streams closed or full.
if(TARGET tmsim AND TARGET tmclient_program)
  tm_add_test(app_streams_test SOURCES app_streams_test.cpp)
  target_compile_definitions(app_streams_test PRIVATE TMCLIENT_PROGRAM="$<TARGET_FILE:tmclient_program>")
  add_dependencies(app_streams_test tmsim tmclient_program)
endif()
