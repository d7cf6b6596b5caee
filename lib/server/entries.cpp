// Short public names: each forwards unchanged to its implementation.
#include "tmclient.h"

int TM_Noop(int stream) { return TM_Noop_c(stream); }
int TM_Close(int stream) { return TM_Close_c(stream); }
int TM_Error_Stack(int stream, const char *request, char *buffer, int size, int *length)
{
    return TM_Error_Stack_c(stream, request, buffer, size, length);
}
