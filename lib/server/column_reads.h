// The column reads with each event's position: for readers that must know
// where in the stream every row came from.
#ifndef TMCLIENT_COLUMN_READS_H
#define TMCLIENT_COLUMN_READS_H

#include "tmclient.h"

namespace tm_columns {

// TM_Read_Columns (the stream's own reply limit; window <= 0: the default) without
// the argument tests, where each event's find-event request is followed by
// a get-position request (command 13) on the wire: positions[r] receives
// row r's position, NaN when that reply failed or was not one UR8.
// ncolumns may be 0 (positions only).  Result and *events as
// TM_Read_Columns.
int read_with_positions(int stream, TM_Column *columns, int ncolumns, double *positions, int max_events,
                        int window, int *events);

}  // namespace tm_columns

#endif
