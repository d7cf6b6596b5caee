/*
 * Appends numbered, time-stamped packets to a file from a background thread at a steady average
 * rate. start checks the name, creates the directories, opens the file and only then launches the
 * thread, which runs until stop sets a flag and joins it. The mutex guards that flag, and the
 * condition variable cuts the wait between bursts short. The pace comes from the steady clock and
 * the stamps from the system clock, so setting the system time does not change the rate.
 */
#include "live.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "encoder.h"

namespace tmsim {

namespace {

// Seconds from 1970-01-01 to 1982-01-01.
constexpr std::int64_t kUnixTo1982 = 378691200;

}  // namespace

std::vector<unsigned char> live_packet(std::uint32_t n, std::chrono::system_clock::time_point when,
                                       std::int64_t epoch_days)
{
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const std::int64_t epoch_seconds = kUnixTo1982 + epoch_days * 86400;
    const std::int64_t seconds = ns / 1000000000 - epoch_seconds;
    // Scales the part of a second to 1/65536 units: 500000000 ns gives 32768. The product stays
    // below 2^46, well inside 64 bits.
    const std::int64_t fraction = ns % 1000000000 * 65536 / 1000000000;
    // The coarse time is an unsigned 32-bit count, so a time outside its range yields no packet
    // instead of a wrapped stamp.
    if (seconds < 0 || ns < 0 || seconds > 0xFFFFFFFFLL) return {};
    const unsigned char data[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                   static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    PacketFields fields;
    fields.apid = 0x3C0;
    fields.sequence_count = n;
    fields.coarse = static_cast<std::uint32_t>(seconds);
    fields.fine = static_cast<std::uint16_t>(fraction);
    fields.user_data = data;
    fields.user_data_size = sizeof data;
    std::vector<unsigned char> packet;
    append_packet(&packet, fields);
    return packet;
}

bool valid_live_name(const std::string &name)
{
    if (name.empty() || name[0] == '/') return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = name.find('/', start);
        const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty part comes from a doubled or a trailing slash, so "a//b" and "a/" are refused
        // along with "a/../b".
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

LiveSource::LiveSource(std::string real_root, std::string name, int rate, std::int64_t epoch_days)
    : root_(std::move(real_root)), name_(std::move(name)), rate_(rate), epoch_days_(epoch_days)
{
}

LiveSource::~LiveSource()
{
    stop();
}

bool LiveSource::start(std::string *why)
{
    if (!valid_live_name(name_)) {
        *why = "--live needs a path relative to the data root, without \".\" or \"..\": " + name_;
        return false;
    }
    // Creates each parent in turn: for "a/b/c" first "a", then "a/b". EEXIST is accepted, so
    // directories left from an earlier run are no obstacle.
    for (std::size_t slash = name_.find('/'); slash != std::string::npos; slash = name_.find('/', slash + 1)) {
        const std::string dir = root_ + "/" + name_.substr(0, slash);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            *why = "--live: cannot create " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    const std::string path = root_ + "/" + name_;
    // O_APPEND keeps what the file already holds and puts each write at its end. O_NOFOLLOW makes
    // the open fail if the last component is a symbolic link.
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644));
    struct stat st;
    // The type is read from the open descriptor, so it describes the very file that will be
    // written to.
    if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "--live: cannot append to " + path + (fd_.valid() ? ": not a regular file" : ": " + std::string(std::strerror(errno)));
        fd_.reset();
        return false;
    }
    // Started last, because run uses fd_ at once; after a failure above there is no thread to
    // join.
    writer_ = std::thread(&LiveSource::run, this);
    return true;
}

void LiveSource::stop()
{
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the writer's
        // test of it and its wait. The flag is never cleared, so a stopped source cannot be
        // started again.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A second call, such as the destructor's after an explicit stop, finds nothing to join and
    // returns.
    if (writer_.joinable()) writer_.join();
}

void LiveSource::run()
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    std::uint64_t written = 0;
    // The lock is held through each burst and released only while waiting, so stop waits for a
    // burst in progress to finish.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // Every packet due by now goes out in one write, so that a slow
        // moment is caught up and the rate holds on average.
        const auto elapsed = Clock::now() - start;
        // The + 1 makes packet 0 due at once. At 10 packets a second, 0.25 s gives 250000 * 10 /
        // 1000000 + 1 = 3 packets, those of 0, 0.1 and 0.2 s.
        const std::uint64_t due = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() * rate_ / 1000000 + 1);
        std::vector<unsigned char> bytes;
        const auto now = std::chrono::system_clock::now();
        for (; written < due; ++written) {
            // Packets of one burst share one stamp. An empty packet adds no bytes, but its number
            // is still used up.
            const std::vector<unsigned char> p = live_packet(static_cast<std::uint32_t>(written), now, epoch_days_);
            bytes.insert(bytes.end(), p.begin(), p.end());
        }
        std::size_t done = 0;
        // write may take only part of the bytes, so the rest is offered again from where it
        // stopped.
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a full disk: stop rather than leave a packet cut in two
            done += static_cast<std::size_t>(n);
        }
        // Counted from the start and not from the last burst, so delays do not add up: with 3
        // packets written at 10 a second, the next is due at 0.3 s.
        const auto next = start + std::chrono::microseconds(static_cast<std::int64_t>(written) * 1000000 / rate_);
        wake_.wait_until(lock, next, [this] { return stopping_; });
    }
}

}  // namespace tmsim
