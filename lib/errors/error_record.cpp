// The per-thread error record and its catalogue lookup.
#include "errors/error_record.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "errors/catalogue_location.h"
#include "common/xml_handles.h"

TM_THREAD_LOCAL int tmerrno = 0;
TM_THREAD_LOCAL TM_ErrorRecord tme = {nullptr, nullptr, nullptr, nullptr};

namespace {

void release(char *&slot)
{
    std::free(slot);
    slot = nullptr;
}

// Releases the texts of a thread's record when the thread ends; without it
// every thread that ever failed would leave its last texts behind.
struct RecordRelease {
    ~RecordRelease()
    {
        release(tme.code);
        release(tme.message);
        release(tme.name);
        release(tme.description);
    }
};

const char *field_attribute(unsigned field)
{
    static const char *const names[] = {"desc", "name", "remedy", "code", "fatal"};
    return field < 5 ? names[field] : nullptr;
}

char *heap_copy(const char *text, std::size_t bytes)
{
    auto *copy = static_cast<char *>(std::malloc(bytes));
    if (copy != nullptr) std::memcpy(copy, text, bytes);
    return copy;
}

// Reads the catalogue once and hands the entry of `code` to `take`; false
// when the catalogue cannot be read or has no such entry.
template <typename Take>
bool with_catalogue_entry(int code, Take take)
{
    // $VELDAN_Pelgo_Client_Home/config/PelgoErrorDB.xml, else the catalogue
    // installed beside the library, else the compiled-in copy.  A file is
    // read as a plain file first: a FIFO or a device in the catalogue's
    // place must not block the failing call.
    std::string content;
    if (!tm_errors::read_catalogue(content)) return false;
    XmlDocPtr doc = parse_xml_memory(content.data(), static_cast<int>(content.size()));
    if (!doc) return false;
    const xmlNode *root = xmlDocGetRootElement(doc.get());
    if (root == nullptr) return false;

    for (const xmlNode *entry = root->children; entry != nullptr; entry = entry->next) {
        if (entry->type != XML_ELEMENT_NODE || xmlStrcmp(entry->name, xml_text("errorCode")) != 0) continue;
        XmlString entry_code = xml_prop(entry, "code");
        if (!entry_code || std::atoi(as_chars(entry_code.get())) != code) continue;
        take(entry);
        return true;
    }
    return false;
}

// Field `field` of a catalogue entry into `destination` (kWorkBufferSize
// bytes): its size with the terminator, or -1 when it is missing or too long.
int entry_field(const xmlNode *entry, unsigned field, char *destination)
{
    const char *attribute = field_attribute(field);
    if (attribute == nullptr) return -1;
    XmlString text = xml_prop(entry, attribute);
    if (!text) return -1;
    const std::size_t length = std::strlen(as_chars(text.get()));
    if (length >= tm_errors::kWorkBufferSize) return -1;
    std::memcpy(destination, text.get(), length + 1);
    return static_cast<int>(length + 1);
}

// Fills `slot` with the field text found (size `found`), or the fallback text.
void store_field_text(char *&slot, int found, const char *work)
{
    if (found >= 1)
        slot = heap_copy(work, static_cast<std::size_t>(found));
    else
        slot = heap_copy(tm_errors::kFallbackText, sizeof tm_errors::kFallbackText);
}

}  // namespace

int get_xml_string(int code, char *destination, unsigned field)
{
    if (destination == nullptr) return -1;
    if (field_attribute(field) == nullptr) return -1;
    int found = -1;
    with_catalogue_entry(code, [&](const xmlNode *entry) { found = entry_field(entry, field, destination); });
    return found;
}

int gseerror(int code, const char *format, ...)
{
    thread_local RecordRelease on_thread_exit;
    (void)on_thread_exit;
    tmerrno = code;
    release(tme.code);
    release(tme.message);
    release(tme.name);
    release(tme.description);

    char work[tm_errors::kWorkBufferSize];
    int length = std::snprintf(work, sizeof work, "%d", code);
    tme.code = heap_copy(work, static_cast<std::size_t>(length) + 1);
    if (tme.code == nullptr) return code;

    work[0] = '\0';
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        length = std::vsnprintf(work, sizeof work, format, args);
        va_end(args);
        if (length < 0) work[0] = '\0';
    }
    tme.message = heap_copy(work, std::strlen(work) + 1);
    if (tme.message == nullptr) return code;

    // One reading of the catalogue for both texts.
    char name[tm_errors::kWorkBufferSize];
    int description_found = -1;
    int name_found = -1;
    with_catalogue_entry(code, [&](const xmlNode *entry) {
        description_found = entry_field(entry, kFieldDesc, work);
        name_found = entry_field(entry, kFieldName, name);
    });
    store_field_text(tme.description, description_found, work);
    store_field_text(tme.name, name_found, name);
    return code;
}

int internal_error(int code, const char *file, const char *function, int line)
{
    return gseerror(code, "Internal error: file: %s function: %s line: %d", file, function, line);
}

void name_recorded_status(const char *name, const char *description)
{
    if (name != nullptr && *name != '\0') {
        char *copy = heap_copy(name, std::strlen(name) + 1);
        if (copy != nullptr) {
            release(tme.name);
            tme.name = copy;
        }
    }
    if (description != nullptr && *description != '\0') {
        char *copy = heap_copy(description, std::strlen(description) + 1);
        if (copy != nullptr) {
            release(tme.description);
            tme.description = copy;
        }
    }
}
