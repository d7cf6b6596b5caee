// The progress line on standard error: events read, events per second, the
// last event's time and, for a time range, the share of the range done.
// Drawn on a timer from the start (a slow link may take long for a batch),
// each drawing clearing the line first; ended at 100 % of a range read to
// its end.
#ifndef TMDUMP_PROGRESS_H
#define TMDUMP_PROGRESS_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tmdump {

class Progress {
public:
    // range: the share done is shown, from `from` to `to` (either order).
    // plain: a terminal without escape sequences (TERM=dumb); a shorter
    // line is padded with spaces over the previous one instead.
    Progress(std::FILE *to_file, bool range, double from, double to, bool plain = false);
    ~Progress();  // stops the timer
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // Redraws every `period` on a thread of its own, from now on, until
    // finish().
    void start(std::chrono::milliseconds period = std::chrono::milliseconds(250));
    // After each batch; draws at once with force.
    void update(long long events, bool have_time, double last_time, bool force = false);
    // Reconnections after a broken link so far, shown from the first on.
    void set_reconnections(long count);
    // Runs `write` (which writes to the terminal the line is on) with the
    // line cleared; the next drawing puts it back.
    bool cleared_for(const std::function<bool()> &write);
    // Stops the timer, draws the last state (100 % of a range when
    // `complete`) and ends the line.
    void finish(bool complete = false);
    // Events per second so far.
    double rate() const;
    // Seconds since the start.
    double seconds() const;

    // The line for a state, without the carriage return (for tests).
    static std::string line(long long events, double rate, bool have_time, double last_time, bool range,
                            double from, double to, long reconnections = 0, bool complete = false);

private:
    using Clock = std::chrono::steady_clock;
    void draw_locked(bool complete = false);
    void clear_locked();

    std::FILE *file_;
    bool range_;
    bool plain_;
    std::size_t drawn_length_ = 0;
    bool shown_ = false;  // the line is on the screen
    double from_, to_;
    Clock::time_point start_ = Clock::now();
    long long events_ = 0;
    bool have_time_ = false;
    double last_time_ = 0.0;
    long reconnections_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread timer_;
};

}  // namespace tmdump

#endif
