// The connection's own operations: a no-op exchange that shows the
// connection is alive, closing a stream, and its reply time limit.
#include "errors/error_record.h"
#include "exchange/exchange.h"
#include "exchange/link.h"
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
    // are released all the same.
    if (rc == 0 || rc == TM_ERR_SEND_FAILED || rc == TM_ERR_RECEIVE_FAILED || tm_link::was_shut_down(stream))
        tm_link::release(stream);
    return rc;
}

int TM_Set_Timeout_c(int stream, int milliseconds)
{
    if (milliseconds < 0)
        return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "Time limit must not be negative, not %d ms.",
                        milliseconds);
    if (stream == -1) {
        tm_limits::set_default_limit(milliseconds);
        return 0;
    }
    if (stream < 0 || !tm_link::set_limit(stream, milliseconds))
        return gseerror(TM_ERR_VALUE_OUT_OF_BOUNDS, "Socket id [%d] is not an open connection.", stream);
    return 0;
}
