// Where the error catalogue is: the client home directory when the caller
// named one, else the catalogue installed with the library, else the copy
// compiled into the library.
#ifndef TMCLIENT_CATALOGUE_LOCATION_H
#define TMCLIENT_CATALOGUE_LOCATION_H

#include <cstddef>
#include <string>

namespace tm_errors {

// The installed catalogue, found relative to the file that holds this code
// (the shared library, or the program a static library is linked into):
// TM_CATALOGUE_FROM_LIBDIR (the library directory's path to the data
// directory, "../share" for a usual prefix) joined with
// "tmclient/config/PelgoErrorDB.xml".  Symbolic links to the library are
// resolved first, so a prefix moved as a whole still finds its catalogue.
// Empty when the library's file cannot be determined.  Computed once.
const std::string &installed_catalogue_path();

// Writes the catalogue path, terminated, into path (size bytes):
// "$VELDAN_Pelgo_Client_Home/config/PelgoErrorDB.xml" when that variable is
// set, else installed_catalogue_path().  The path's length, or -1 when
// there is none or it does not fit.  Throws nothing.
int catalogue_path(char *path, std::size_t size);

// The catalogue shipped with the sources, compiled in (the build writes its
// definition from config/PelgoErrorDB.xml).
extern const unsigned char kShippedCatalogue[];
extern const std::size_t kShippedCatalogueSize;

// Reads the catalogue's text into content: the file catalogue_path() names
// when the variable is set or the installed file exists (false when that
// file cannot be read as a regular file, so a broken catalogue the caller
// chose is never silently replaced), else the compiled-in copy.  False when
// there is no path at all or memory runs out.  Throws nothing.
bool read_catalogue(std::string &content);

}  // namespace tm_errors

#endif
