# tm_embed_catalogue(XML OUTPUT): writes OUTPUT, a C++ source defining
# tm_errors::kShippedCatalogue (the bytes of XML) and its size, and makes a
# change of XML configure the build again, which writes OUTPUT anew.
function(tm_embed_catalogue xml output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${xml})
  file(READ ${xml} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # 16 bytes per line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x..," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
  file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${xml})
  set(text "// The error catalogue ${name}, compiled in (written when the build is\n")
  string(APPEND text "// configured; do not edit).\n")
  string(APPEND text "#include \"errors/catalogue_location.h\"\n\nnamespace tm_errors {\n\n")
  string(APPEND text "const unsigned char kShippedCatalogue[] = {\n    ${bytes}};\n")
  string(APPEND text "const std::size_t kShippedCatalogueSize = ${size};\n\n}  // namespace tm_errors\n")
  file(CONFIGURE OUTPUT ${output} CONTENT "${text}" @ONLY)
endfunction()
