// The numbered parameters: the environment first, the default site of the
// configuration file second.
#include <cstdlib>
#include <cstring>

#include "config/parameter_numbers.h"
#include "tmclient.h"

namespace {

using namespace tm_parameter;

constexpr const char kServerVariable[] = "VELDAN_Server";
constexpr const char kPortVariable[] = "VELDAN_TM";

// A heap copy of the variable's value, also when that is empty; null when
// the variable is not set.
char *copy_variable(const char *name)
{
    const char *value = std::getenv(name);
    return value == nullptr ? nullptr : strdup(value);
}

// The variable when it is set (an empty value hides the file), else the key
// of the default site.
char *variable_or_key(const char *variable, const char *key)
{
    if (std::getenv(variable) != nullptr) return copy_variable(variable);
    return get_value_for_key(key, nullptr);
}

}  // namespace

char *tm_get_parameter(int number)
{
    switch (number) {
        case kHome:
            return copy_variable("HOME");
        case kClientHome:
            return copy_variable("VELDAN_Pelgo_Client_Home");
        case kServer:
            return variable_or_key(kServerVariable, "server");
        case kPort:
            return variable_or_key(kPortVariable, "port");
        case kThreaded:
            return copy_variable("VELDAN_SERVER_THREADED");
        case kLastFile:
            return get_value_for_key("lastfile", nullptr);
        default:
            // Number 2 names the site only to store it.
            return nullptr;
    }
}

int tm_set_parameter(int number, const char *value)
{
    switch (number) {
        case kSite:
            return set_default_site(value);
        case kServer:
        case kPort:
            // Host and port chosen by a program last for this process (and the
            // processes it starts) only; the file is left as the user wrote it.
            if (value == nullptr) return -1;
            setenv(number == kServer ? kServerVariable : kPortVariable, value, 1);
            return 0;
        case kLastFile:
            return set_value_for_key("lastfile", value, nullptr);
        default:
            return -1;
    }
}
