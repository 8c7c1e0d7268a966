#include "tcpip/batch.hpp"

namespace tcpip {

Batch::~Batch() {
    // No one lends after this: the link's reader takes what goes out now.
    takes_from_ = nullptr;
    send_held();
}

void Batch::end_run() {
    if (acks_ != Acks::to_flush) {
        send_held();
    } else {
        // The list stays: what is on it keeps its place until the flush.
        ending_ = true;
        for (const auto& listener : held_) listener->wake_held_readers(*this);
        ending_ = false;
    }
    time_.reset();
}

void Batch::flush() {
    send_held();
    time_.reset();
}

void Batch::send_held() {
    if (held_.empty()) return;
    // Walked from the spare list (whose memory serves the next run's), with
    // nothing held meanwhile.
    ending_ = true;
    walking_.swap(held_);
    for (const auto& listener : walking_) listener->on_batch_end(*this);
    walking_.clear();
    ending_ = false;
}

}  // namespace tcpip
