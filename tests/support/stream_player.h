// A scripted server for readers: plays a stream of events with given
// positions, through LoopbackServer sessions in the single-connection mode.
//
// The k-th selection (command 4 or 16, counted over all connections) sees
// the events of looks[k], or of the last look once they are used up, so a
// test can make a stream grow, shrink or change between two reads.  Each
// event answers command 13 (position) and CCSDS_SCET_UR8 (R8) with its
// position and CCSDS_SEQUENCE_COUNT (I4) with its index in the look; set
// position (14) goes to the first event at or after the position given.
// A connection may end after a number of events found, as a broken link.
#ifndef TMCLIENT_TEST_STREAM_PLAYER_H
#define TMCLIENT_TEST_STREAM_PLAYER_H

#include <atomic>
#include <memory>
#include <vector>

#include "loopback_server.h"

class StreamPlayer {
public:
    explicit StreamPlayer(std::vector<std::vector<double>> looks) : shared_(std::make_shared<Shared>())
    {
        shared_->looks = std::move(looks);
    }
    // A session that ends its connection after `finds` successful finds
    // (< 0: never; it then ends when the client closes).
    LoopbackServer::Session session(long finds = -1) const;
    // `count` sessions, the i-th ending after finds[i] (the last value
    // repeated).
    std::vector<LoopbackServer::Session> sessions(const std::vector<long> &finds, std::size_t count) const;
    int selections() const { return shared_->selections.load(); }

private:
    struct Shared {
        std::vector<std::vector<double>> looks;
        std::atomic<int> selections{0};
    };
    std::shared_ptr<Shared> shared_;
};

#endif
