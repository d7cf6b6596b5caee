// A configuration file of any content, read and changed by every
// configuration operation.
//
// Input: the whole file "$HOME/.pelgorc" (HOME is a scratch directory).
// Checks: lists and values come back well formed; what a successful change
// stores reads back; no temporary file is left beside the configuration
// file.
#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "tmclient.h"

namespace {

std::string config_path()
{
    return scratch_dir() + "/.pelgorc";
}

// The name of the first listed site, or an empty text.
std::string first_site()
{
    int count = -1;
    char **list = get_site_list(&count);
    std::string first;
    if (list == nullptr) return first;
    FUZZ_CHECK(count >= 1);
    for (int i = 0; i < count; ++i) {
        FUZZ_CHECK(list[i] != nullptr);
        if (i == 0) first = list[i];
        std::free(list[i]);
    }
    std::free(list);
    return first;
}

bool site_listed(const char *name)
{
    int count = 0;
    char **list = get_site_list(&count);
    bool found = false;
    for (int i = 0; list != nullptr && i < count; ++i) {
        found = found || std::strcmp(list[i], name) == 0;
        std::free(list[i]);
    }
    std::free(list);
    return found;
}

// A value that was stored must read back unchanged.
void check_value(const char *key, const char *site, const char *expected)
{
    char *value = get_value_for_key(key, site);
    FUZZ_CHECK(value != nullptr && std::strcmp(value, expected) == 0);
    std::free(value);
}

void read_everything(const std::string &site)
{
    for (int number = 0; number <= 7; ++number) std::free(tm_get_parameter(number));
    for (const char *key : {"server", "port", "lastfile", "name", "default", "SERVER"}) {
        std::free(get_value_for_key(key, nullptr));
        std::free(get_value_for_key(key, site.c_str()));
    }
}

// Only the configuration file and its lock file may remain.
void check_no_stray_files()
{
    DIR *dir = opendir(scratch_dir().c_str());
    FUZZ_CHECK(dir != nullptr);
    while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        FUZZ_CHECK(name == "." || name == ".." || name == ".pelgorc" || name == ".pelgorc.lock");
    }
    closedir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    set_env("HOME", scratch_dir().c_str());
    // The file, not the environment, answers for the server and the port.
    set_env("VELDAN_Server", nullptr);
    set_env("VELDAN_TM", nullptr);
    set_env("VELDAN_Pelgo_Client_Home", nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    write_file(config_path(), data, size);
    const std::string site = first_site();
    read_everything(site);

    if (set_value_for_key("lastfile", "+fuzz/chosen", nullptr) == 0) {
        check_value("lastfile", nullptr, "+fuzz/chosen");
        char *last = tm_get_parameter(6);
        FUZZ_CHECK(last != nullptr && std::strcmp(last, "+fuzz/chosen") == 0);
        std::free(last);
    }
    if (!site.empty()) {
        if (set_value_for_key("port", "5010", site.c_str()) == 0) check_value("port", site.c_str(), "5010");
        if (set_default_site(site.c_str()) == 0) FUZZ_CHECK(site_listed(site.c_str()));
        read_everything(site);
    }
    if (add_site("fuzz-added") == 0) {
        FUZZ_CHECK(site_listed("fuzz-added"));
        FUZZ_CHECK(add_site("fuzz-added") == -1);
        check_value("server", "fuzz-added", "127.0.0.1");
        // Only the first default mark goes, so another marked site may stay
        // the default: the new one is marked, which is all that can be
        // checked.
        FUZZ_CHECK(tm_set_parameter(2, "fuzz-added") == 0);
        check_value("default", "fuzz-added", "TRUE");
        FUZZ_CHECK(del_site("fuzz-added") == 0);
    }
    if (!site.empty()) del_site(site.c_str());
    read_everything(first_site());
    check_no_stray_files();

    FUZZ_CHECK(create_config_file() == 0);
    FUZZ_CHECK(first_site().empty());
    return 0;
}
