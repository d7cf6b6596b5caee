// The progress line on standard error: events read, events per second, the
// last event's time and, for a time range, the share of the range done;
// redrawn in place at most ten times a second.
#ifndef TMDUMP_PROGRESS_H
#define TMDUMP_PROGRESS_H

#include <chrono>
#include <cstdio>
#include <string>

namespace tmdump {

class Progress {
public:
    // range: the share done is shown, from `from` to `to` (either order).
    // plain: a terminal without escape sequences (TERM=dumb); a shorter
    // line is padded with spaces over the previous one instead.
    Progress(std::FILE *to_file, bool range, double from, double to, bool plain = false);

    // After each batch; draws when a tenth of a second has passed since the
    // last drawing (always with force).
    void update(long long events, bool have_time, double last_time, bool force = false);
    // Reconnections after a broken link so far, shown from the first on.
    void set_reconnections(long count) { reconnections_ = count; }
    // Draws the last state and ends the line.
    void finish();
    // Events per second so far.
    double rate() const;

    // The line for a state, without the carriage return (for tests).
    static std::string line(long long events, double rate, bool have_time, double last_time, bool range,
                            double from, double to, long reconnections = 0);

private:
    using Clock = std::chrono::steady_clock;
    std::FILE *file_;
    bool range_;
    bool plain_;
    std::size_t drawn_length_ = 0;
    double from_, to_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point drawn_{};
    bool ever_drawn_ = false;
    long long events_ = 0;
    bool have_time_ = false;
    double last_time_ = 0.0;
    long reconnections_ = 0;
};

}  // namespace tmdump

#endif
