# The installed package: header valid as C, find_package and pkg-config
# consumers, only public names exported.
if(NOT TMCLIENT_SANITIZE)
  add_test(NAME install_package COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/check.sh ${PROJECT_BINARY_DIR})
endif()
