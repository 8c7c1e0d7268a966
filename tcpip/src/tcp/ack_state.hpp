#pragma once

// What a connection owes the peer in acknowledgements, and what waits for
// the end of the inbound batch.
namespace tcpip::tcp {

struct AckState {
    /// In-order segments taken since the last acknowledgement.
    int segments_unacked = 0;
    /// The segment waiting for an acknowledgement ended a message.
    bool due_on_drain = false;
    /// The acknowledgement of in-order data waits for the end of the inbound
    /// batch, which will send it carrying the window as it is then.
    bool held = false;
    /// Readers waiting for data are woken at the end of the inbound batch
    /// rather than by its first segment, so a reader takes the batch at once.
    bool readers_held = false;
    /// The connection is on the batch's list for its end.
    bool batch_end_listed = false;
};

}  // namespace tcpip::tcp
