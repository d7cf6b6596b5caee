// The limit new connections take, and the deadline arithmetic.
#include "exchange/stream_limits.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "errors/error_record.h"
#include "exchange/link.h"
#include "tmclient.h"

namespace tm_limits {

namespace {

std::atomic<int> g_default_ms{0};
std::once_flag g_default_once;
// The text of a VELDAN_TM_TIMEOUT that is no limit, while no limit for new
// connections has been set since (written once, under g_default_once).
std::string g_refused_text;
std::atomic<bool> g_refused{false};

// VELDAN_TM_TIMEOUT: decimal digits only, 0 to INT_MAX milliseconds; unset
// or empty means no limit.  Anything else is kept to be refused when a
// connection is made, rather than silently meaning no limit.
void read_default_from_environment()
{
    const char *text = std::getenv("VELDAN_TM_TIMEOUT");
    if (text == nullptr || *text == '\0') return;
    int value = 0;
    if (parse_limit_text(text, &value)) {
        g_default_ms.store(value, std::memory_order_relaxed);
        return;
    }
    g_refused_text = text;
    g_refused.store(true, std::memory_order_release);
}

std::int64_t now_us()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

int default_limit()
{
    std::call_once(g_default_once, read_default_from_environment);
    return g_default_ms.load(std::memory_order_relaxed);
}

int connection_limit(int *milliseconds)
{
    std::call_once(g_default_once, read_default_from_environment);
    if (g_refused.load(std::memory_order_acquire)) {
        *milliseconds = 0;
        return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS,
                        "VELDAN_TM_TIMEOUT is not a time limit in milliseconds (0 to %d): \"%.64s\"%s", INT_MAX,
                        g_refused_text.c_str(), g_refused_text.size() > 64 ? "..." : "");
    }
    *milliseconds = g_default_ms.load(std::memory_order_relaxed);
    return 0;
}

bool parse_limit_text(const char *text, int *milliseconds)
{
    if (*text == '\0') return false;
    long long value = 0;
    for (const char *at = text; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9') return false;
        value = value * 10 + (*at - '0');
        if (value > INT_MAX) return false;
    }
    *milliseconds = static_cast<int>(value);
    return true;
}

void set_default_limit(int milliseconds)
{
    std::call_once(g_default_once, read_default_from_environment);
    g_default_ms.store(milliseconds, std::memory_order_relaxed);
    g_refused.store(false, std::memory_order_release);
}

bool apply_to_socket(int sock, int milliseconds)
{
    timeval span{};
    span.tv_sec = milliseconds / 1000;
    span.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &span, sizeof span) == 0 &&
           setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &span, sizeof span) == 0;
}

Deadline::Deadline(int milliseconds) : limit_ms_(milliseconds), end_us_(0)
{
    if (limit_ms_ > 0) restart();
}

void Deadline::restart()
{
    end_us_ = now_us() + static_cast<std::int64_t>(limit_ms_) * 1000;
}

std::int64_t Deadline::remaining_us() const
{
    return end_us_ - now_us();
}

int Deadline::remaining_ms() const
{
    const std::int64_t left = remaining_us();
    if (left <= 0) return 0;
    const std::int64_t ms = (left + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace tm_limits
