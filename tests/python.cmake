# The Python package's tests (python/tests, pytest) against a real tmsim,
# with the library of this build.  Not in the sanitizer build: the
# interpreter itself is not instrumented.
if(TARGET tmsim AND NOT TMCLIENT_SANITIZE)
  add_test(NAME python_package
    COMMAND ${TMCLIENT_PYTHON} -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/python/tests)
  set_tests_properties(python_package PROPERTIES
    TIMEOUT 600
    ENVIRONMENT "TMCLIENT_LIBRARY=$<TARGET_FILE:tmclient>;TMSIM=$<TARGET_FILE:tmsim>;TMCLIENT_BUILD_TREE=${PROJECT_BINARY_DIR};PYTHONPATH=${PROJECT_SOURCE_DIR}/python;PYTHONDONTWRITEBYTECODE=1;MPLBACKEND=Agg")
endif()
