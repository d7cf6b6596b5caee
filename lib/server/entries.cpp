// Short public names: each forwards unchanged to its implementation.
#include "tmclient.h"

// Passes arguments and result codes straight through to the functions with the _c suffix, holding
// no state and testing nothing here. Server and port selections store process parameters, which a
// domain selection reads when it connects; that call yields the stream number the other calls
// take, so it comes first.
int TM_Noop(int stream)
{
    return TM_Noop_c(stream);
}
int TM_Close(int stream)
{
    return TM_Close_c(stream);
}
int TM_Help(int stream, const char *request, char *buffer, int size, int *length)
{
    return TM_Help_c(stream, request, buffer, size, length);
}

// Refuses NULL or text over 254 characters; otherwise the result is that of storing the parameter.
int TM_Select_Site(const char *site)
{
    return TM_Select_Site_c(site);
}
// Affects only connections made later, since the stored name is read while connecting.
int TM_Select_Server(const char *server)
{
    return TM_Select_Server_c(server);
}
// Accepts 1 to 65534, kept as decimal text; 0 or 65535 gives TM_ERR_VALUE_OUT_OF_BOUNDS.
int TM_Select_Port(int port)
{
    return TM_Select_Port_c(port);
}
int TM_Select_Domain(int *stream, const char *mission, const char *spacecraft, const char *instrument,
                     const char *event)
{
    return TM_Select_Domain_c(stream, mission, spacecraft, instrument, event);
}

// *stream is assigned once connected, before the domain request goes out, so a non-zero result can
// come with *stream already set.
int TM_Select_Domain_At(int *stream, const TM_Server *server, const char *mission, const char *spacecraft,
                        const char *instrument, const char *event)
{
    return TM_Select_Domain_At_c(stream, server, mission, spacecraft, instrument, event);
}

int TM_Select_Stream_TimeRange(int stream, double first, double second)
{
    return TM_Select_Stream_TimeRange_c(stream, first, second);
}
// Two names for selecting a stream by name.
int TM_Select_Stream(int stream, const char *name)
{
    return TM_Select_Stream_File_c(stream, name);
}
int TM_Select_Stream_File(int stream, const char *name)
{
    return TM_Select_Stream_File_c(stream, name);
}
int TM_Find_Event(int stream)
{
    return TM_Find_Event_c(stream);
}
int TM_Get_Position(int stream, double *position)
{
    return TM_Get_Position_c(stream, position);
}
int TM_Set_Position(int stream, double position)
{
    return TM_Set_Position_c(stream, position);
}

int TM_Get_Item_I4(int stream, const char *itemname, int *buffer, int size, int *count)
{
    return TM_Get_Item_I4_c(stream, itemname, buffer, size, count);
}
int TM_Get_Item_R8(int stream, const char *itemname, double *buffer, int size, int *count)
{
    return TM_Get_Item_R8_c(stream, itemname, buffer, size, count);
}
int TM_Get_Item_R4(int stream, const char *itemname, float *buffer, int size, int *count)
{
    return TM_Get_Item_R4_c(stream, itemname, buffer, size, count);
}
int TM_Get_Item_Char(int stream, const char *itemname, char *buffer, int size, int *count)
{
    return TM_Get_Item_Char_c(stream, itemname, buffer, size, count);
}

int TM_Get_Items(int stream, TM_Column *columns, int ncolumns)
{
    return TM_Get_Items_c(stream, columns, ncolumns);
}
int TM_Read_Columns(int stream, TM_Column *columns, int ncolumns, int max_events, int window, int *events)
{
    return TM_Read_Columns_c(stream, columns, ncolumns, max_events, window, events);
}
// The limit covers a whole exchange, not one socket call: with 1000 ms set and 400 ms spent on a
// partial reply, the next wait gets about 600 ms.
int TM_Set_Timeout(int stream, int milliseconds)
{
    return TM_Set_Timeout_c(stream, milliseconds);
}
