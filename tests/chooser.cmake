tm_add_test(chooser_test SOURCES chooser_test.cpp)

# The chooser in a terminal: tmclient -c under tmux against tmsim.
if(TARGET tmsim AND TARGET tmclient_program)
  tm_add_test(chooser_e2e_test SOURCES chooser_e2e_test.cpp)
  add_dependencies(chooser_e2e_test tmsim tmclient_program)
endif()
