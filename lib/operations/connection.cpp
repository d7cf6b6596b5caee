// The connection's own operations: a no-op exchange that shows the
// connection is alive, and closing a stream.
#include <unistd.h>

#include "exchange/exchange.h"
#include "exchange/socket_fd.h"
#include "exchange/stream_limits.h"
#include "tmclient.h"

int TM_Noop_c(int stream)
{
    TM_Request r = make_request(stream, tm_wire::kNoop);
    return SendReceive(&r);
}

int TM_Close_c(int stream)
{
    TM_Request r = make_request(stream, tm_wire::kClose);
    const int rc = SendReceive(&r);
    // A stream shut down after a time-out cannot take the close command,
    // and a broken connection could never be closed by a later call: both
    // release their descriptor all the same.
    if (rc == 0 || tm_limits::was_shut_down(stream)) {
        tm_limits::forget_stream(stream);
        close(stream);
    } else if (rc == TM_ERR_SEND_FAILED || rc == TM_ERR_RECEIVE_FAILED) {
        tm_limits::forget_stream(stream);
        close_broken_stream(stream);
    }
    return rc;
}
