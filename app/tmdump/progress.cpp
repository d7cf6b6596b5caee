/*
 * Keeps one terminal line showing how far a read has come, redrawn by a timer thread while callers
 * feed it. update() and set_reconnections() store the state, and draw_locked() turns it into text
 * through line(). mutex_ guards that state and the drawing, so the methods ending in _locked
 * expect it held. finish() or the destructor stops the timer through stopping_ and wake_.
 */
#include "progress.h"

#include <algorithm>
#include <cmath>

#include "rows.h"

namespace tmdump {

// The bounds are put in ascending order because line() needs a positive span, even for a range
// given backwards.
Progress::Progress(std::FILE *to_file, bool range, double from, double to, bool plain)
    : file_(to_file), range_(range), plain_(plain), from_(std::min(from, to)), to_(std::max(from, to))
{
}

Progress::~Progress()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined outside the lock: the timer needs mutex_ to leave its wait, so joining while holding
    // it would deadlock.
    if (timer_.joinable()) timer_.join();
}

void Progress::start(std::chrono::milliseconds period)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        draw_locked();
    }
    // The wait gives up the lock; a timeout returns false and draws, while stopping_ returns true
    // and ends the loop.
    timer_ = std::thread([this, period] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, period, [this] { return stopping_; })) draw_locked();
    });
}

double Progress::seconds() const
{
    return std::chrono::duration<double>(Clock::now() - start_).count();
}

double Progress::rate() const
{
    const double elapsed = seconds();
    const std::lock_guard<std::mutex> lock(mutex_);
    return elapsed > 0 ? static_cast<double>(events_) / elapsed : 0.0;
}

std::string Progress::line(long long events, double rate, bool have_time, double last_time, bool range,
                           double from, double to, long reconnections, bool complete)
{
    std::string text =
        std::to_string(events) + " events, " + std::to_string(std::llround(rate)) + " events/s";
    if (have_time) {
        text += ", last ";
        if (!append_iso_time(text, last_time)) text += "?";
    }
    // Requiring to > from avoids a division by zero. From 100 to 200, a last event at 150 gives
    // 50%; the cast truncates, so 99.9 shows as 99.
    if (range && (complete || (to > from && have_time))) {
        const double share = complete ? 1.0 : std::clamp((last_time - from) / (to - from), 0.0, 1.0);
        text += ", " + std::to_string(static_cast<int>(share * 100)) + "% of the range";
    }
    if (reconnections > 0)
        text +=
            ", " + std::to_string(reconnections) + (reconnections == 1 ? " reconnection" : " reconnections");
    return text;
}

void Progress::draw_locked(bool complete)
{
    // Uses seconds() and not rate(), which would lock mutex_ a second time.
    const double elapsed = seconds();
    const double rate = elapsed > 0 ? static_cast<double>(events_) / elapsed : 0.0;
    const std::string text =
        line(events_, rate, have_time_, last_time_, range_, from_, to_, reconnections_, complete);
    if (plain_) {
        // Carriage return, the line, and spaces over what is left of the
        // last one.
        const std::size_t pad = drawn_length_ > text.size() ? drawn_length_ - text.size() : 0;
        std::fprintf(file_, "\r%s%*s", text.c_str(), static_cast<int>(pad), "");
        drawn_length_ = text.size();
    } else {
        // Carriage return, clear the line, then the line: nothing of what
        // was there before stays.
        std::fprintf(file_, "\r\033[K%s", text.c_str());
    }
    std::fflush(file_);
    shown_ = true;
}

void Progress::clear_locked()
{
    if (!shown_) return;
    if (plain_)
        std::fprintf(file_, "\r%*s\r", static_cast<int>(drawn_length_), "");
    else
        std::fputs("\r\033[K", file_);
    std::fflush(file_);
    drawn_length_ = 0;
    shown_ = false;
}

void Progress::update(long long events, bool have_time, double last_time, bool force)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    events_ = events;
    if (have_time) {
        have_time_ = true;
        last_time_ = last_time;
    }
    if (force) draw_locked();
}

void Progress::set_reconnections(long count)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    reconnections_ = count;
}

bool Progress::cleared_for(const std::function<bool()> &write)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    clear_locked();
    // Runs under the lock so that the timer cannot draw in the middle; write must not call a
    // method that locks, such as update().
    return write();
}

void Progress::finish(bool complete)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (timer_.joinable()) timer_.join();
    const std::lock_guard<std::mutex> lock(mutex_);
    draw_locked(complete);
    std::fputc('\n', file_);
    std::fflush(file_);
    // The finished line stays on the screen: a later cleared_for() finds nothing to erase.
    shown_ = false;
}

}  // namespace tmdump
