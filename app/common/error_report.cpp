/*
 * Reads each text of the last error in turn into one buffer and prints it before the next read
 * overwrites it, so a text that cannot be read costs only its own line.
 */
#include "error_report.h"

#include "tmclient.h"

namespace tmapp {

void print_error_report(int stream, std::FILE *to)
{
    static const struct {
        const char *field;
        const char *line;
    } kLines[] = {
        {"name", "Error Name: %s\n"},
        {"message", "Error Message: %s\n"},
        {"description", "Error Description: %s\n"},
        {"code", "Error Code: %s\n"},
    };
    char text[2000];
    int length = 0;
    for (const auto &entry : kLines) {
        if (TM_Error_Stack(stream, entry.field, text, sizeof text, &length) == 0)
            std::fprintf(to, entry.line, text);
        else
            std::fprintf(to, "Fatal error. Cound not get Error Stack.\n");
    }
    std::fflush(to);
}

}  // namespace tmapp
