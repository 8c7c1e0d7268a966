#include <gtest/gtest.h>

#include "device_harness.hpp"

namespace wg::testing {
namespace {

class Configuration : public ::testing::Test {
  protected:
    std::shared_ptr<MemoryNetwork> net = std::make_shared<MemoryNetwork>();
    Node node{net};
    KeyPairText gateway = make_keys();
};

TEST_F(Configuration, FailuresCarryTheirCodeAndAreLogged) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    const std::string peer = "public_key=" + gateway.public_hex + "\n";
    const Case cases[] = {
        {"key with upper-case hex", "private_key=" + std::string(64, 'A') + "\n",
         "IPC error -22: failed to set private_key: key holds a character that is not a "
         "lower-case hexadecimal digit"},
        {"key too short", peer.substr(0, 20) + "\n",
         "IPC error -22: failed to get peer by public key: key must be 64 hexadecimal digits"},
        {"keep-alive above 65535", peer + "persistent_keepalive_interval=65536\n",
         "IPC error -22: failed to set persistent keepalive interval: number 65536 is out of "
         "range 0..65535"},
        {"endpoint the transport refuses", peer + "endpoint=203.0.113.1:bad\n",
         "IPC error -22: failed to set endpoint 203.0.113.1:bad: invalid port in "
         "\"203.0.113.1:bad\""},
        {"over-long line", peer + "endpoint=" + std::string(65527, 'h') + ":1\n",
         "IPC error -5: failed to read input: line longer than 65535 bytes"},
        {"unknown device key", "bogus=1\n", "IPC error -22: invalid UAPI device key: bogus"},
        {"unknown peer key", peer + "bogus=1\n", "IPC error -22: invalid UAPI peer key: bogus"},
        {"bad prefix", peer + "allowed_ip=10.0.0.0/33\n",
         "IPC error -22: failed to set allowed ip: invalid prefix \"10.0.0.0/33\""},
        {"protocol version", peer + "protocol_version=2\n",
         "IPC error -71: invalid protocol version: 2"},
        {"line without '='", "private_key\n",
         "IPC error -22: failed to parse line \"private_key\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = node.device->ipc_set(c.text);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, c.error);
        EXPECT_EQ(node.log.count("ERROR: [test] "), node.log.count(c.error) + (&c - cases));
        EXPECT_EQ(node.log.count(c.error), 1u);
    }
}

TEST_F(Configuration, StatusTextListsDeviceAndPeer) {
    ASSERT_TRUE(
        node.device->ipc_set("private_key=" + node.keys.private_hex +
                             "\nlisten_port=4242\npublic_key=" + gateway.public_hex +
                             "\nendpoint=127.0.0.1:51820\npersistent_keepalive_interval=25\n"
                             "allowed_ip=10.1.0.0/16\nallowed_ip=192.168.7.9/24\n"));
    EXPECT_EQ(node.status(), "private_key=" + node.keys.private_hex +
                                 "\nlisten_port=4242\npublic_key=" + gateway.public_hex +
                                 "\npreshared_key=" + std::string(64, '0') +
                                 "\nprotocol_version=1\nendpoint=127.0.0.1:51820\n"
                                 "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                                 "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\n"
                                 "allowed_ip=192.168.7.0/24\nallowed_ip=10.1.0.0/16\n");
    ASSERT_TRUE(node.device->up());
    EXPECT_EQ(node.status_value("listen_port"), "4242");
}

TEST_F(Configuration, PeerSectionsReplaceAndRemove) {
    auto other = make_keys();
    ASSERT_TRUE(
        node.device->ipc_set("public_key=" + gateway.public_hex + "\nallowed_ip=10.0.0.0/8\n" +
                             "public_key=" + other.public_hex + "\nallowed_ip=10.2.0.0/16\n"));
    ASSERT_TRUE(node.device->ipc_set("public_key=" + gateway.public_hex +
                                     "\nreplace_allowed_ips=true\nallowed_ip=172.16.0.0/12\n"));
    std::string status = node.status();
    EXPECT_NE(status.find("allowed_ip=172.16.0.0/12"), std::string::npos);
    EXPECT_EQ(status.find("allowed_ip=10.0.0.0/8"), std::string::npos);
    EXPECT_NE(status.find("allowed_ip=10.2.0.0/16"), std::string::npos);

    ASSERT_TRUE(node.device->ipc_set("public_key=" + other.public_hex + "\nremove=true\n"));
    EXPECT_EQ(node.status().find(other.public_hex), std::string::npos);
    ASSERT_TRUE(node.device->ipc_set("public_key=" + other.public_hex +
                                     "\nupdate_only=true\nallowed_ip=10.3.0.0/16\n"));
    EXPECT_EQ(node.status().find(other.public_hex), std::string::npos);

    ASSERT_TRUE(node.device->ipc_set("replace_peers=true\n"));
    EXPECT_EQ(node.status().find("public_key="), std::string::npos);
}

TEST_F(Configuration, KeepAliveOfANewPeerOnAnUpDeviceStartsAHandshakeAtOnce) {
    ASSERT_TRUE(node.device->ipc_set("private_key=" + node.keys.private_hex + "\n"));
    ASSERT_TRUE(node.device->up());
    ASSERT_TRUE(node.device->ipc_set("public_key=" + gateway.public_hex +
                                     "\nendpoint=127.0.0.1:9\npersistent_keepalive_interval=25\n"));
    EXPECT_TRUE(node.log.wait_for("- Sending handshake initiation"));
}

}  // namespace
}  // namespace wg::testing
