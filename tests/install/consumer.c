/* A C program built against the installed library: the header must be valid
 * C and the exported names must link.  Records one error and prints its code
 * (read back through the error stack), tmerrno and the error's name, which
 * comes from the error catalogue. */
#include <stdio.h>
#include <tmclient.h>

int main(void)
{
    int length = 0;
    char code[64];
    char name[256];
    if (gseerror(TM_ERR_BAD_BUFFER_SIZE, "Size of buffer must be a positive integer.") != -1209) return 1;
    if (TM_Error_Stack(-1, "code", code, (int)sizeof code, &length) != 0) return 1;
    if (TM_Error_Stack(-1, "name", name, (int)sizeof name, &length) != 0) return 1;
    printf("%s %d %s\n", code, tmerrno, name);
    return 0;
}
