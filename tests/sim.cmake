# The library and the test client against a running tmsim (started through
# tests/support/sim_process.h), and the simulator's sample-data generator.
if(TARGET tmsim AND TARGET tmclient_program)
  tm_add_test(sim_test SOURCES sim_test.cpp)
  target_compile_definitions(sim_test PRIVATE TMCLIENT_PROGRAM="$<TARGET_FILE:tmclient_program>"
                                              TMCLIENT_VERSION="${PROJECT_VERSION}")
  add_dependencies(sim_test tmsim tmclient_program)
endif()

# cmake --install places tmsim and its manual page; the installed program
# runs and knows its version.
if(TARGET tmsim AND NOT TMCLIENT_SANITIZE)
  add_test(NAME sim_installed_with_its_manual
    COMMAND bash -c "set -e; prefix=$(mktemp -d); trap 'rm -rf \"$prefix\"' EXIT
      '${CMAKE_COMMAND}' --install '${PROJECT_BINARY_DIR}' --prefix \"$prefix\" >/dev/null
      test -f \"$prefix/${CMAKE_INSTALL_MANDIR}/man1/tmsim.1\"
      test \"$(\"$prefix/${CMAKE_INSTALL_BINDIR}/tmsim\" --version)\" = 'tmsim ${PROJECT_VERSION}'")
endif()
