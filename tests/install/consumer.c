/* A C program built against the installed library: the header must be valid
 * C and the exported names must link. */
#include <stdio.h>
#include <tmclient.h>

int main(void)
{
    int length = 0;
    char buffer[64];
    if (gseerror(-1209, "Size of buffer must be a positive integer.") != -1209) return 1;
    if (TM_Error_Stack(-1, "code", buffer, (int)sizeof buffer, &length) != 0) return 1;
    printf("%s %d\n", buffer, tmerrno);
    return 0;
}
