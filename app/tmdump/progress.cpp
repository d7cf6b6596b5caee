#include "progress.h"

#include <algorithm>
#include <cmath>

#include "rows.h"

namespace tmdump {

Progress::Progress(std::FILE *to_file, bool range, double from, double to, bool plain)
    : file_(to_file), range_(range), plain_(plain), from_(std::min(from, to)), to_(std::max(from, to))
{
}

double Progress::rate() const
{
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    return seconds > 0 ? static_cast<double>(events_) / seconds : 0.0;
}

std::string Progress::line(long long events, double rate, bool have_time, double last_time, bool range,
                           double from, double to, long reconnections)
{
    std::string text =
        std::to_string(events) + " events, " + std::to_string(std::llround(rate)) + " events/s";
    if (have_time) {
        text += ", last ";
        if (!append_iso_time(text, last_time)) text += "?";
    }
    if (range && to > from && have_time) {
        const double share = std::clamp((last_time - from) / (to - from), 0.0, 1.0);
        text += ", " + std::to_string(static_cast<int>(share * 100)) + "% of the range";
    }
    if (reconnections > 0)
        text +=
            ", " + std::to_string(reconnections) + (reconnections == 1 ? " reconnection" : " reconnections");
    return text;
}

void Progress::update(long long events, bool have_time, double last_time, bool force)
{
    events_ = events;
    if (have_time) {
        have_time_ = true;
        last_time_ = last_time;
    }
    const Clock::time_point now = Clock::now();
    if (!force && ever_drawn_ && now - drawn_ < std::chrono::milliseconds(100)) return;
    drawn_ = now;
    ever_drawn_ = true;
    const std::string text =
        line(events_, rate(), have_time_, last_time_, range_, from_, to_, reconnections_);
    if (plain_) {
        // Carriage return, the line, and spaces over what is left of the
        // last one.
        const std::size_t pad = drawn_length_ > text.size() ? drawn_length_ - text.size() : 0;
        std::fprintf(file_, "\r%s%*s", text.c_str(), static_cast<int>(pad), "");
        drawn_length_ = text.size();
    } else {
        // Carriage return, the line, and clear to the end of the line.
        std::fprintf(file_, "\r%s\033[K", text.c_str());
    }
    std::fflush(file_);
}

void Progress::finish()
{
    update(events_, false, 0.0, true);
    std::fputc('\n', file_);
    std::fflush(file_);
}

}  // namespace tmdump
