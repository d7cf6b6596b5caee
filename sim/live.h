// A live source: packets appended to a file under the data root at a steady
// rate, each stamped with the time it is written, as a ground station
// records a downlink.  Clients that select the file again see it grow.
#ifndef TMSIM_LIVE_H
#define TMSIM_LIVE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace tmsim {

// Packet `n` of a live file written at `when`, for a CUC epoch of
// `epoch_days` (days since 1982-01-01): APID 0x3C0, sequence count n modulo
// 16384, and n as 4 big-endian bytes of user data.  Empty when the time
// does not fit the time code (before the epoch, or 2^32 s after it).
std::vector<unsigned char> live_packet(std::uint32_t n, std::chrono::system_clock::time_point when,
                                       std::int64_t epoch_days);

// True for a name a live file may have under the data root: relative, with
// no empty, "." or ".." component.
bool valid_live_name(const std::string &name);

class LiveSource {
public:
    // `rate` packets a second to `name` under `real_root`.
    LiveSource(std::string real_root, std::string name, int rate, std::int64_t epoch_days);
    ~LiveSource();  // stops the writer
    LiveSource(const LiveSource &) = delete;
    LiveSource &operator=(const LiveSource &) = delete;

    // Creates the file (and its directories) if missing and starts writing;
    // false with the reason.
    bool start(std::string *why);
    void stop();

private:
    void run();

    std::string root_, name_;
    int rate_;
    std::int64_t epoch_days_;
    UniqueFd fd_;
    std::thread writer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

}  // namespace tmsim

#endif
