# The Python package's tests (python/tests, pytest) against a real tmsim,
# with the library of this build.  In the sanitizer build the interpreter,
# which is not instrumented, loads the sanitizer runtime first (LD_PRELOAD);
# leak checks stay off there, the interpreter keeping its own memory to the
# end.
if(TARGET tmsim)
  set(tm_python_env
    "TMCLIENT_LIBRARY=$<TARGET_FILE:tmclient>"
    "TMSIM=$<TARGET_FILE:tmsim>"
    "PYTHONPATH=${PROJECT_SOURCE_DIR}/python"
    "PYTHONDONTWRITEBYTECODE=1"
    "MPLBACKEND=Agg")
  set(tm_python_runs TRUE)
  if(TMCLIENT_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
      OUTPUT_VARIABLE tm_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(IS_ABSOLUTE "${tm_asan_runtime}" AND EXISTS "${tm_asan_runtime}")
      list(APPEND tm_python_env "LD_PRELOAD=${tm_asan_runtime}"
        "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
    else()
      set(tm_python_runs FALSE)
    endif()
  else()
    # The installed package's test installs this build into a temporary prefix.
    list(APPEND tm_python_env "TMCLIENT_BUILD_TREE=${PROJECT_BINARY_DIR}")
  endif()
  if(tm_python_runs)
    add_test(NAME python_package
      COMMAND ${TMCLIENT_PYTHON} -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/python/tests)
    set_tests_properties(python_package PROPERTIES TIMEOUT 600 ENVIRONMENT "${tm_python_env}")
  endif()
endif()
