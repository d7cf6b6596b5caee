// When the library was built, "Mmm dd yyyy hh:mm:ss".  The compiler takes
// the time from SOURCE_DATE_EPOCH when it is set, for a reproducible build.
#include "tmclient.h"

const char *build_date_string = __DATE__ " " __TIME__;
