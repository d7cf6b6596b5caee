# The library and the test client against a running tmsim (started through
# tests/support/sim_process.h), and the simulator's sample-data generator.
if(TARGET tmsim AND TARGET tmclient_program)
  tm_add_test(sim_test SOURCES sim_test.cpp)
  target_compile_definitions(sim_test PRIVATE TMCLIENT_PROGRAM="$<TARGET_FILE:tmclient_program>"
                                              TMCLIENT_VERSION="${PROJECT_VERSION}")
  add_dependencies(sim_test tmsim tmclient_program)
endif()
