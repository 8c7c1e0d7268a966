#include "index_table.hpp"

#include <mutex>

#include "random.hpp"

namespace wg {

std::uint32_t IndexTable::insert_handshake(std::shared_ptr<Peer> peer) {
    std::unique_lock lock(mu_);
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::uint32_t index = random_u32();
        if (index == 0 || entries_.contains(index)) continue;
        entries_.emplace(index, Entry{std::move(peer), nullptr});
        return index;
    }
    return 0;
}

void IndexTable::set_keypair(std::uint32_t index, std::shared_ptr<Keypair> keypair) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(index);
    if (it != entries_.end()) it->second.keypair = std::move(keypair);
}

void IndexTable::remove(std::uint32_t index) {
    std::unique_lock lock(mu_);
    entries_.erase(index);
}

std::optional<IndexTable::Entry> IndexTable::lookup(std::uint32_t index) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(index);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void IndexTable::clear() {
    std::unordered_map<std::uint32_t, Entry> gone;
    {
        std::unique_lock lock(mu_);
        gone.swap(entries_);
    }
}

std::size_t IndexTable::size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
}

}  // namespace wg
