/* A program that defines names the library exports for itself
 * (version_string, get_value_for_key), as any program may by chance.  The
 * library must keep using its own: TM_Client_Info_c reports the library's
 * version, and tm_get_parameter reads the sites file through the library's
 * own get_value_for_key.  Prints the header's version macros, the version
 * the library reports, and the server setting the library found (or
 * "none"). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tmclient.h>

const char *version_string = "0.0.1-the-program";

char *get_value_for_key(const char *key, const char *site)
{
    (void)key;
    (void)site;
    static const char text[] = "the-program";
    char *copy = malloc(sizeof text);
    if (copy != NULL) memcpy(copy, text, sizeof text);
    return copy;
}

int main(void)
{
    char version[64] = "";
    char built[64] = "";
    if (TM_Client_Info_c(version, (int)sizeof version - 1, built, (int)sizeof built - 1) != 0) return 1;
    char *server = tm_get_parameter(3);
    printf("%d.%d.%d %d %s %s\n", TMCLIENT_VERSION_MAJOR, TMCLIENT_VERSION_MINOR, TMCLIENT_VERSION_PATCH,
           TMCLIENT_VERSION, version, server != NULL ? server : "none");
    free(server);
    return 0;
}
