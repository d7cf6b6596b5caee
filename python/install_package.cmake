# Run by cmake --install (see CMakeLists.txt here): installs the package
# for the prefix of this installation.
set(tm_prefix "${CMAKE_INSTALL_PREFIX}")
if(tm_site_dir STREQUAL "")
  execute_process(COMMAND "${tm_python}" -c [=[
import os, site, sys, sysconfig
prefix = os.path.realpath(sys.argv[1])
inside = lambda path: os.path.realpath(path).startswith(prefix.rstrip("/") + "/")
if prefix == os.path.realpath(site.getuserbase()):
    path = site.getusersitepackages()
elif "deb_system" in sysconfig.get_scheme_names() and prefix == "/usr":
    path = sysconfig.get_path("purelib", "deb_system")
elif inside(sysconfig.get_path("purelib")):
    path = sysconfig.get_path("purelib")
else:
    path = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
print(os.path.relpath(path, prefix))
]=] "${tm_prefix}"
    OUTPUT_VARIABLE tm_site_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE tm_rc)
  if(NOT tm_rc EQUAL 0 OR tm_site_dir STREQUAL "")
    message(FATAL_ERROR "${tm_python} cannot say where its packages go for ${tm_prefix}: "
      "set TMCLIENT_PYTHON to a working interpreter or TMCLIENT_PYTHON_INSTALL_DIR")
  endif()
endif()
if(IS_ABSOLUTE "${tm_site_dir}")
  set(tm_site "${tm_site_dir}")
else()
  set(tm_site "${tm_prefix}/${tm_site_dir}")
endif()
if(IS_ABSOLUTE "${tm_libdir}")
  set(tm_library "${tm_libdir}/${tm_library_file}")
else()
  set(tm_library "${tm_prefix}/${tm_libdir}/${tm_library_file}")
endif()
file(RELATIVE_PATH tm_relative "${tm_site}/tmclient" "${tm_library}")

file(MAKE_DIRECTORY "${tm_stage}")
file(WRITE "${tm_stage}/_install.py"
"\"\"\"Written by cmake --install: the installed libtmclient, relative to this
package's directory.\"\"\"
LIBRARY = \"${tm_relative}\"
")
file(INSTALL "${tm_package_source}" DESTINATION "${tm_site}"
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
file(INSTALL "${tm_stage}/_install.py" DESTINATION "${tm_site}/tmclient")

execute_process(COMMAND "${tm_python}" -c
  "import site, sys; print(int(sys.argv[1] in sys.path or sys.argv[1] == site.getusersitepackages()))"
  "${tm_site}" OUTPUT_VARIABLE tm_read OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(tm_read STREQUAL "1")
  message(STATUS "Python package tmclient installed in ${tm_site}, where ${tm_python} reads it")
else()
  message(STATUS "Python package tmclient installed in ${tm_site}; ${tm_python} does not "
    "read that directory: add it to PYTHONPATH")
endif()
