#include "cookie.hpp"

#include <algorithm>
#include <string_view>

#include "aead.hpp"
#include "random.hpp"

namespace wg {
namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes text_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// Offset of mac1 in a handshake message of this size, or 0 if the size is
/// not a handshake message's (mac2 follows mac1 and ends the message).
std::size_t mac1_offset(std::size_t size) noexcept {
    if (size == InitiationLayout::size) return InitiationLayout::mac1;
    if (size == ResponseLayout::size) return ResponseLayout::mac1;
    return 0;
}

Mac compute_mac1(const Hash& key, std::span<const std::uint8_t> message,
                 std::size_t offset) noexcept {
    return blake2s_mac(key, {message.first(offset)});
}

}  // namespace

CookieGenerator::CookieGenerator(const PublicKey& remote_static) noexcept
    : mac1_key_(blake2s({text_bytes(kLabelMac1), Bytes(remote_static)})),
      cookie_key_(blake2s({text_bytes(kLabelCookie), Bytes(remote_static)})) {}

void CookieGenerator::add_macs(std::span<std::uint8_t> message, TimePoint now) noexcept {
    const std::size_t mac1_at = mac1_offset(message.size());
    if (mac1_at == 0) return;
    const std::size_t mac2_at = mac1_at + kMacFieldSize;
    std::lock_guard lock(mutex_);
    const Mac mac1 = compute_mac1(mac1_key_, message, mac1_at);
    std::copy(mac1.begin(), mac1.end(), message.begin() + static_cast<std::ptrdiff_t>(mac1_at));
    last_mac1_ = mac1;
    Mac mac2{};
    if (cookie_time_ && now - *cookie_time_ < kCookieLifetime)
        mac2 = blake2s_mac(cookie_.view(), {Bytes(message).first(mac2_at)});
    std::copy(mac2.begin(), mac2.end(), message.begin() + static_cast<std::ptrdiff_t>(mac2_at));
}

std::expected<void, CookieError> CookieGenerator::consume_reply(std::span<const std::uint8_t> reply,
                                                                TimePoint now) noexcept {
    using L = CookieReplyLayout;
    if (classify_message(reply) != MessageType::cookie_reply)
        return std::unexpected(CookieError::malformed);
    std::lock_guard lock(mutex_);
    if (!last_mac1_) return std::unexpected(CookieError::no_mac1_sent);
    Secret<kMacSize> cookie;
    if (!xaead_open(cookie_key_, reply.subspan<L::nonce, kXNonceSize>(),
                    reply.subspan(L::encrypted_cookie, kMacSize + kAeadTagSize), *last_mac1_,
                    cookie.bytes()))
        return std::unexpected(CookieError::decrypt_failed);
    cookie_ = std::move(cookie);
    cookie_time_ = now;
    return {};
}

bool CookieGenerator::has_cookie(TimePoint now) const noexcept {
    std::lock_guard lock(mutex_);
    return cookie_time_ && now - *cookie_time_ < kCookieLifetime;
}

CookieChecker::CookieChecker(const PublicKey& local_static) noexcept {
    set_local(local_static);
}

void CookieChecker::set_local(const PublicKey& local_static) noexcept {
    std::lock_guard lock(mutex_);
    mac1_key_ = blake2s({text_bytes(kLabelMac1), Bytes(local_static)});
    cookie_key_ = blake2s({text_bytes(kLabelCookie), Bytes(local_static)});
}

bool CookieChecker::check_mac1(std::span<const std::uint8_t> message) const noexcept {
    const std::size_t mac1_at = mac1_offset(message.size());
    if (mac1_at == 0) return false;
    Hash key;
    {
        std::lock_guard lock(mutex_);
        key = mac1_key_;
    }
    const Mac expected = compute_mac1(key, message, mac1_at);
    return constant_time_equal(expected, message.subspan(mac1_at, kMacFieldSize));
}

std::optional<Mac> CookieChecker::cookie_for(std::span<const std::uint8_t> source,
                                             TimePoint now) noexcept {
    if (source.empty() || source.size() > kMaxSourceAddressSize) return std::nullopt;
    if (!secret_time_ || now - *secret_time_ >= kCookieLifetime || now < *secret_time_) {
        if (!random_bytes(secret_.bytes())) return std::nullopt;
        secret_time_ = now;
    }
    return blake2s_mac(secret_.view(), {source});
}

bool CookieChecker::check_mac2(std::span<const std::uint8_t> message,
                               std::span<const std::uint8_t> source, TimePoint now) noexcept {
    const std::size_t mac1_at = mac1_offset(message.size());
    if (mac1_at == 0) return false;
    const std::size_t mac2_at = mac1_at + kMacFieldSize;
    std::lock_guard lock(mutex_);
    auto cookie = cookie_for(source, now);
    if (!cookie) return false;
    const Mac expected = blake2s_mac(*cookie, {message.first(mac2_at)});
    secure_zero(cookie->data(), cookie->size());
    return constant_time_equal(expected, message.subspan(mac2_at, kMacFieldSize));
}

std::expected<void, CookieError> CookieChecker::create_reply(
    std::span<const std::uint8_t> message, std::uint32_t receiver_index,
    std::span<const std::uint8_t> source, TimePoint now,
    std::span<std::uint8_t, CookieReplyLayout::size> out) noexcept {
    using L = CookieReplyLayout;
    const std::size_t mac1_at = mac1_offset(message.size());
    if (mac1_at == 0) return std::unexpected(CookieError::malformed);
    if (source.empty() || source.size() > kMaxSourceAddressSize)
        return std::unexpected(CookieError::bad_source);
    std::lock_guard lock(mutex_);
    auto cookie = cookie_for(source, now);
    if (!cookie) return std::unexpected(CookieError::no_randomness);

    write_message_header(out, MessageType::cookie_reply);
    store_le32(out, L::receiver, receiver_index);
    auto nonce = out.subspan<L::nonce, kXNonceSize>();
    if (!random_bytes(nonce)) return std::unexpected(CookieError::no_randomness);
    const bool sealed =
        xaead_seal(cookie_key_, nonce, *cookie, message.subspan(mac1_at, kMacFieldSize),
                   out.subspan<L::encrypted_cookie, kMacSize + kAeadTagSize>());
    secure_zero(cookie->data(), cookie->size());
    if (!sealed) return std::unexpected(CookieError::no_randomness);
    return {};
}

}  // namespace wg
