# tmdump: its option parsing and formatting, and the program itself against
# a running tmsim and a listener that never answers.
if(TARGET tmdump_core)
  tm_add_test(tmdump_test SOURCES tmdump_test.cpp)
  target_link_libraries(tmdump_test PRIVATE tmdump_core tmclient_static)
  if(TARGET tmsim AND TARGET tmdump)
    target_compile_definitions(tmdump_test PRIVATE TMDUMP_PROGRAM="$<TARGET_FILE:tmdump>"
                                                   TM_PYTHON="/usr/bin/python3")
    add_dependencies(tmdump_test tmsim tmdump)
  endif()
endif()
