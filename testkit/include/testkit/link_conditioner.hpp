#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace testkit {

/// What happens to one packet on its way across the link.
enum class Fate {
    pass,
    drop,
    duplicate,
    delay,  ///< held back and delivered right after the next packet
};

/// Decides each packet's fate from its bytes and its index in its direction
/// (0, 1, ...). Runs on the pump thread; it may also record what it sees.
using Conditioner = std::function<Fate(std::span<const std::byte> packet, std::uint64_t index)>;

/// Every n-th packet (index % n == n - 1) gets `fate`; the rest pass.
inline Conditioner every_nth(std::uint64_t n, Fate fate) {
    return [n, fate](std::span<const std::byte>, std::uint64_t index) {
        return index % n == n - 1 ? fate : Fate::pass;
    };
}

/// Applies a conditioner to one direction of the link. One thread only.
class ConditionedPath {
  public:
    explicit ConditionedPath(Conditioner conditioner) : conditioner_(std::move(conditioner)) {}

    template <typename Deliver>
    void carry(std::span<const std::byte> packet, Deliver&& deliver) {
        const Fate fate = conditioner_ ? conditioner_(packet, index_++) : Fate::pass;
        switch (fate) {
            case Fate::drop:
                return;
            case Fate::delay:
                if (holding_) deliver(std::span<const std::byte>(held_));
                held_.assign(packet.begin(), packet.end());
                holding_ = true;
                return;
            case Fate::duplicate:
                deliver(packet);
                deliver(packet);
                break;
            case Fate::pass:
                deliver(packet);
                break;
        }
        if (holding_) {
            holding_ = false;
            deliver(std::span<const std::byte>(held_));
        }
    }

  private:
    Conditioner conditioner_;
    std::uint64_t index_ = 0;
    std::vector<std::byte> held_;
    bool holding_ = false;
};

}  // namespace testkit
