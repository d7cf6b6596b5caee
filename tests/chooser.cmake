tm_add_test(chooser_test SOURCES chooser_test.cpp LIBS tm_chooser tm_server tm_errors tm_timeconv tm_config)

# The chooser in a terminal: tmclient -c under tmux against tmsim.
if(TARGET tmsim AND TARGET tmclient_program)
  tm_add_test(chooser_e2e_test SOURCES chooser_e2e_test.cpp)
  add_dependencies(chooser_e2e_test tmsim tmclient_program)
endif()

# Stream selection hands the name "chooser" to the chooser, so a test that
# links the server operations (tm_server) also needs the chooser and what the
# chooser itself uses.  Run once every test of this directory is defined.
function(tm_link_chooser_with_server_operations)
  get_property(targets DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(NOT libs OR NOT "tm_server" IN_LIST libs)
      continue()
    endif()
    foreach(needed tm_chooser tm_timeconv tm_config tm_errors)
      if(TARGET ${needed} AND NOT needed IN_LIST libs)
        target_link_libraries(${target} PRIVATE ${needed})
      endif()
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER CALL tm_link_chooser_with_server_operations)
