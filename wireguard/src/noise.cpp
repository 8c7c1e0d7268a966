#include "noise.hpp"

#include <algorithm>
#include <string_view>

#include "aead.hpp"

namespace wg {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes text_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The chaining key and hash every handshake starts from, before the
// responder's static key is mixed in.
struct InitialState {
    Hash chaining_key;
    Hash hash;
};

const InitialState& initial_state() noexcept {
    static const InitialState state = [] {
        InitialState s{};
        s.chaining_key = blake2s({text_bytes(kConstruction)});
        s.hash = blake2s({Bytes(s.chaining_key), text_bytes(kIdentifier)});
        return s;
    }();
    return state;
}

// The running chaining key C and hash H of one message's processing.
struct Transcript {
    SymmetricKey chaining_key;
    Hash hash{};

    static Transcript start(const PublicKey& responder_static) noexcept {
        Transcript t;
        std::copy(initial_state().chaining_key.begin(), initial_state().chaining_key.end(),
                  t.chaining_key.data());
        t.hash = blake2s({Bytes(initial_state().hash), Bytes(responder_static)});
        return t;
    }

    void mix_hash(Bytes data) noexcept { hash = blake2s({Bytes(hash), data}); }

    // C = KDF1(C, input)
    void mix_key(Bytes input) noexcept { kdf1(chaining_key.view(), input, chaining_key); }

    // (C, k) = KDF2(C, input)
    void mix_key(Bytes input, SymmetricKey& key) noexcept {
        kdf2(chaining_key.view(), input, chaining_key, key);
    }

    Transcript() = default;
    Transcript(Transcript&&) noexcept = default;
    Transcript& operator=(Transcript&&) noexcept = default;
    ~Transcript() { secure_zero(hash.data(), hash.size()); }
};

Bytes field(std::span<const std::uint8_t> message, std::size_t offset, std::size_t size) noexcept {
    return message.subspan(offset, size);
}

std::span<std::uint8_t> out_field(std::span<std::uint8_t> message, std::size_t offset,
                                  std::size_t size) noexcept {
    return message.subspan(offset, size);
}

PublicKey read_key(std::span<const std::uint8_t> message, std::size_t offset) noexcept {
    PublicKey key{};
    std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(offset), key.size(), key.begin());
    return key;
}

struct Ephemeral {
    PrivateKey private_key;
    PublicKey public_key{};
};

std::expected<Ephemeral, HandshakeError> new_ephemeral() noexcept {
    auto key = generate_private_key();
    if (!key) return std::unexpected(HandshakeError::no_randomness);
    auto pub = public_key_of(*key);
    if (!pub) return std::unexpected(HandshakeError::invalid_key);
    return Ephemeral{std::move(*key), *pub};
}

std::expected<SymmetricKey, HandshakeError> shared_secret(const PrivateKey& own,
                                                          const PublicKey& other) noexcept {
    auto result = dh(own, other);
    if (!result) return std::unexpected(HandshakeError::invalid_key);
    return std::move(*result);
}

void zero_macs(std::span<std::uint8_t> message, std::size_t mac1_offset) noexcept {
    std::fill_n(message.begin() + static_cast<std::ptrdiff_t>(mac1_offset), 2 * kMacFieldSize, 0);
}

}  // namespace

std::string_view describe(HandshakeError error) noexcept {
    switch (error) {
        case HandshakeError::malformed:
            return "malformed handshake message";
        case HandshakeError::invalid_key:
            return "invalid key in handshake";
        case HandshakeError::decrypt_failed:
            return "handshake decryption failed";
        case HandshakeError::unknown_peer:
            return "handshake from unknown peer";
        case HandshakeError::replay:
            return "handshake replay";
        case HandshakeError::flood:
            return "handshake flood";
        case HandshakeError::wrong_state:
            return "unexpected handshake message";
        case HandshakeError::wrong_index:
            return "handshake response for unknown index";
        case HandshakeError::no_randomness:
            return "random generator failed";
    }
    return "handshake error";
}

std::expected<StaticIdentity, DhError> StaticIdentity::from_private(
    const PrivateKey& key) noexcept {
    auto pub = public_key_of(key);
    if (!pub) return std::unexpected(pub.error());
    return StaticIdentity{key.clone(), *pub};
}

Handshake::Handshake(const StaticIdentity& local, const PublicKey& remote_static) noexcept
    : remote_static_(remote_static) {
    set_local(local);
}

Handshake::~Handshake() = default;

void Handshake::set_local(const StaticIdentity& local) noexcept {
    std::lock_guard lock(mutex_);
    local_private_ = local.private_key.clone();
    local_public_ = local.public_key;
    auto ss = dh(local_private_, remote_static_);
    static_static_valid_ = ss.has_value();
    if (ss)
        static_static_ = std::move(*ss);
    else
        static_static_.clear();
    clear_locked();
}

void Handshake::set_preshared_key(const PresharedKey& key) noexcept {
    std::lock_guard lock(mutex_);
    preshared_ = key.clone();
}

Handshake::State Handshake::state() const noexcept {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<std::uint32_t> Handshake::local_index() const noexcept {
    std::lock_guard lock(mutex_);
    if (state_ == State::initiation_created || state_ == State::response_created ||
        state_ == State::response_consumed)
        return local_index_;
    return std::nullopt;
}

void Handshake::clear() noexcept {
    std::lock_guard lock(mutex_);
    clear_locked();
}

void Handshake::clear_locked() noexcept {
    state_ = State::empty;
    chaining_key_.clear();
    hash_.clear();
    local_ephemeral_.clear();
    remote_ephemeral_.fill(0);
    local_index_ = 0;
    remote_index_ = 0;
}

std::expected<void, HandshakeError> Handshake::create_initiation(
    std::uint32_t sender_index, std::span<std::uint8_t, InitiationLayout::size> out,
    const Tai64n& timestamp) noexcept {
    using L = InitiationLayout;
    std::lock_guard lock(mutex_);
    if (!static_static_valid_) return std::unexpected(HandshakeError::invalid_key);

    Transcript t = Transcript::start(remote_static_);
    auto ephemeral = new_ephemeral();
    if (!ephemeral) return std::unexpected(ephemeral.error());

    write_message_header(out, MessageType::initiation);
    store_le32(out, L::sender, sender_index);
    std::copy(ephemeral->public_key.begin(), ephemeral->public_key.end(),
              out.begin() + L::ephemeral);
    t.mix_key(ephemeral->public_key);
    t.mix_hash(ephemeral->public_key);

    auto es = shared_secret(ephemeral->private_key, remote_static_);
    if (!es) return std::unexpected(es.error());
    SymmetricKey key;
    t.mix_key(es->view(), key);
    auto encrypted_static = out_field(out, L::encrypted_static, kKeySize + kAeadTagSize);
    if (!aead_seal(key.view(), 0, local_public_, t.hash, encrypted_static))
        return std::unexpected(HandshakeError::invalid_key);
    t.mix_hash(encrypted_static);

    t.mix_key(static_static_.view(), key);
    auto encrypted_timestamp =
        out_field(out, L::encrypted_timestamp, kTimestampSize + kAeadTagSize);
    if (!aead_seal(key.view(), 0, timestamp, t.hash, encrypted_timestamp))
        return std::unexpected(HandshakeError::invalid_key);
    t.mix_hash(encrypted_timestamp);
    zero_macs(out, L::mac1);

    clear_locked();
    state_ = State::initiation_created;
    chaining_key_ = std::move(t.chaining_key);
    hash_ = SymmetricKey(std::span<const std::uint8_t, kHashSize>(t.hash));
    local_ephemeral_ = std::move(ephemeral->private_key);
    local_index_ = sender_index;
    return {};
}

std::expected<Handshake*, HandshakeError> consume_initiation(const StaticIdentity& local,
                                                             std::span<const std::uint8_t> message,
                                                             const PeerLookup& lookup,
                                                             TimePoint now) noexcept {
    using L = InitiationLayout;
    if (classify_message(message) != MessageType::initiation)
        return std::unexpected(HandshakeError::malformed);

    Transcript t = Transcript::start(local.public_key);
    const PublicKey remote_ephemeral = read_key(message, L::ephemeral);
    t.mix_key(remote_ephemeral);
    t.mix_hash(remote_ephemeral);

    auto es = shared_secret(local.private_key, remote_ephemeral);
    if (!es) return std::unexpected(es.error());
    SymmetricKey key;
    t.mix_key(es->view(), key);
    auto encrypted_static = field(message, L::encrypted_static, kKeySize + kAeadTagSize);
    PublicKey remote_static{};
    if (!aead_open(key.view(), 0, encrypted_static, t.hash, remote_static))
        return std::unexpected(HandshakeError::decrypt_failed);
    t.mix_hash(encrypted_static);

    Handshake* handshake = lookup ? lookup(remote_static) : nullptr;
    if (handshake == nullptr) return std::unexpected(HandshakeError::unknown_peer);

    std::lock_guard lock(handshake->mutex_);
    if (!handshake->static_static_valid_) return std::unexpected(HandshakeError::invalid_key);
    t.mix_key(handshake->static_static_.view(), key);
    auto encrypted_timestamp =
        field(message, L::encrypted_timestamp, kTimestampSize + kAeadTagSize);
    Tai64n timestamp{};
    if (!aead_open(key.view(), 0, encrypted_timestamp, t.hash, timestamp))
        return std::unexpected(HandshakeError::decrypt_failed);
    t.mix_hash(encrypted_timestamp);

    if (handshake->last_timestamp_ && !tai64n_after(timestamp, *handshake->last_timestamp_))
        return std::unexpected(HandshakeError::replay);
    if (handshake->last_initiation_consumed_ &&
        now - *handshake->last_initiation_consumed_ < kHandshakeInitiationRate)
        return std::unexpected(HandshakeError::flood);

    handshake->clear_locked();
    handshake->last_timestamp_ = timestamp;
    handshake->last_initiation_consumed_ = now;
    handshake->state_ = Handshake::State::initiation_consumed;
    handshake->chaining_key_ = std::move(t.chaining_key);
    handshake->hash_ = SymmetricKey(std::span<const std::uint8_t, kHashSize>(t.hash));
    handshake->remote_ephemeral_ = remote_ephemeral;
    handshake->remote_index_ = load_le32(message, L::sender);
    return handshake;
}

std::expected<void, HandshakeError> Handshake::create_response(
    std::uint32_t sender_index, std::span<std::uint8_t, ResponseLayout::size> out) noexcept {
    using L = ResponseLayout;
    std::lock_guard lock(mutex_);
    if (state_ != State::initiation_consumed) return std::unexpected(HandshakeError::wrong_state);

    Transcript t;
    t.chaining_key = chaining_key_.clone();
    std::copy_n(hash_.data(), kHashSize, t.hash.begin());

    auto ephemeral = new_ephemeral();
    if (!ephemeral) return std::unexpected(ephemeral.error());
    write_message_header(out, MessageType::response);
    store_le32(out, L::sender, sender_index);
    store_le32(out, L::receiver, remote_index_);
    std::copy(ephemeral->public_key.begin(), ephemeral->public_key.end(),
              out.begin() + L::ephemeral);
    t.mix_key(ephemeral->public_key);
    t.mix_hash(ephemeral->public_key);

    auto ee = shared_secret(ephemeral->private_key, remote_ephemeral_);
    if (!ee) return std::unexpected(ee.error());
    t.mix_key(ee->view());
    auto se = shared_secret(ephemeral->private_key, remote_static_);
    if (!se) return std::unexpected(se.error());
    t.mix_key(se->view());

    SymmetricKey tau;
    SymmetricKey key;
    kdf3(t.chaining_key.view(), preshared_.view(), t.chaining_key, tau, key);
    t.mix_hash(tau.view());
    auto encrypted_nothing = out_field(out, L::encrypted_nothing, kAeadTagSize);
    if (!aead_seal(key.view(), 0, {}, t.hash, encrypted_nothing))
        return std::unexpected(HandshakeError::invalid_key);
    t.mix_hash(encrypted_nothing);
    zero_macs(out, L::mac1);

    state_ = State::response_created;
    chaining_key_ = std::move(t.chaining_key);
    hash_ = SymmetricKey(std::span<const std::uint8_t, kHashSize>(t.hash));
    local_ephemeral_ = std::move(ephemeral->private_key);
    local_index_ = sender_index;
    return {};
}

std::expected<void, HandshakeError> Handshake::consume_response(
    std::span<const std::uint8_t> message) noexcept {
    using L = ResponseLayout;
    if (classify_message(message) != MessageType::response)
        return std::unexpected(HandshakeError::malformed);
    std::lock_guard lock(mutex_);
    if (state_ != State::initiation_created) return std::unexpected(HandshakeError::wrong_state);
    if (load_le32(message, L::receiver) != local_index_)
        return std::unexpected(HandshakeError::wrong_index);

    Transcript t;
    t.chaining_key = chaining_key_.clone();
    std::copy_n(hash_.data(), kHashSize, t.hash.begin());

    const PublicKey remote_ephemeral = read_key(message, L::ephemeral);
    t.mix_key(remote_ephemeral);
    t.mix_hash(remote_ephemeral);
    auto ee = shared_secret(local_ephemeral_, remote_ephemeral);
    if (!ee) return std::unexpected(ee.error());
    t.mix_key(ee->view());
    auto se = shared_secret(local_private_, remote_ephemeral);
    if (!se) return std::unexpected(se.error());
    t.mix_key(se->view());

    SymmetricKey tau;
    SymmetricKey key;
    kdf3(t.chaining_key.view(), preshared_.view(), t.chaining_key, tau, key);
    t.mix_hash(tau.view());
    auto encrypted_nothing = field(message, L::encrypted_nothing, kAeadTagSize);
    if (!aead_open(key.view(), 0, encrypted_nothing, t.hash, {}))
        return std::unexpected(HandshakeError::decrypt_failed);
    t.mix_hash(encrypted_nothing);

    state_ = State::response_consumed;
    chaining_key_ = std::move(t.chaining_key);
    hash_ = SymmetricKey(std::span<const std::uint8_t, kHashSize>(t.hash));
    remote_ephemeral_ = remote_ephemeral;
    remote_index_ = load_le32(message, L::sender);
    return {};
}

std::expected<std::shared_ptr<Keypair>, HandshakeError> Handshake::derive_keypair(TimePoint now) {
    std::lock_guard lock(mutex_);
    const bool initiator = state_ == State::response_consumed;
    if (!initiator && state_ != State::response_created)
        return std::unexpected(HandshakeError::wrong_state);
    SymmetricKey first;
    SymmetricKey second;
    kdf2(chaining_key_.view(), {}, first, second);
    auto keypair =
        initiator
            ? std::make_shared<Keypair>(first, second, local_index_, remote_index_, true, now)
            : std::make_shared<Keypair>(second, first, local_index_, remote_index_, false, now);
    clear_locked();
    return keypair;
}

}  // namespace wg
