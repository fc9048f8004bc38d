// The primary-component facade whose transport cannot connect (its listen address is
// taken): connect fails, and the event loop is left with no stack registered, so that
// it never reaches into the facade once it is destroyed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "asio_protonet.hpp"
#include "free_port.hpp"
#include "ov_asio_ssl.hpp"
#include "pc.hpp"
#include "temp_dir.hpp"

using tessel::AsioProtonet;
using tessel::Critical;

TEST(PcConnectFailure, TakenListenAddressLeavesNoStackRegistered)
{
    // Another listener holds the port.
    const int port = orv_testing::free_port();
    const int fd   = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family      = AF_INET;
    a.sin_port        = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(fd, 1));

    orv_testing::TempDir dir;
    ov::Config           conf;
    tessel::Conf::register_params(conf);
    ov::ssl_register_params(conf);
    conf.add("base_dir");
    conf.set("base_dir", dir.path());
    AsioProtonet net(conf, 0);
    {
        std::unique_ptr<tessel::Transport> pc(tessel::Transport::create(
            net, ov::URI("pc://?plenk.group=g&plenk.listen_addr=tcp://127.0.0.1:" + std::to_string(port))));
        EXPECT_THROW(pc->connect(true), ov::Exception);
        Critical<AsioProtonet> crit(net);
        EXPECT_TRUE(net.protos().empty());
    }
    // A destroyed facade is not reached by the loop.
    net.event_loop(ov::datetime::Period("PT0.01S"));
    EXPECT_TRUE(net.protos().empty());
    ::close(fd);
}
