#include "net/socket.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"

namespace {

using platform::testing::socket_is_open;

TEST(Socket, CopyAndReleaseKeepTheSocketOpen) {
  Socket first;
  ASSERT_TRUE(first.create());
  SOCKET number = first.get();
  {
    Socket copy = first;
    EXPECT_EQ(copy.get(), number);
    EXPECT_EQ(first.record()->reference_count, 2u);
  }
  EXPECT_EQ(first.record()->reference_count, 1u);
  EXPECT_TRUE(socket_is_open(number));
  first.close();
  EXPECT_TRUE(first.is_null());
  EXPECT_FALSE(socket_is_open(number));
}

TEST(Socket, ReleasingTheLastHolderDoesNotClose) {
  SOCKET number;
  {
    Socket only;
    ASSERT_TRUE(only.create());
    number = only.get();
  }
  EXPECT_TRUE(socket_is_open(number));
  closesocket(number);
}

TEST(Socket, CloseOnOneHolderClosesForAll) {
  Socket first;
  ASSERT_TRUE(first.create());
  Socket second = first;
  SOCKET number = first.get();
  second.close();
  EXPECT_TRUE(second.is_null());
  EXPECT_FALSE(socket_is_open(number));
  // The first holder keeps the record, now with a closed socket number, and only releases it.
  EXPECT_EQ(first.get(), number);
  EXPECT_EQ(first.record()->reference_count, 1u);
}

TEST(Socket, CreateAgainGivesANewRecordAndLeavesTheOldSocketOpen) {
  Socket handle;
  ASSERT_TRUE(handle.create());
  SOCKET old_number = handle.get();
  const SocketRecord* old_record = handle.record();
  Socket keeper = handle;  // keeps the old record alive to compare against
  ASSERT_TRUE(handle.create());
  EXPECT_NE(handle.record(), old_record);
  EXPECT_NE(handle.get(), old_number);
  EXPECT_EQ(keeper.record()->reference_count, 1u);
  EXPECT_TRUE(socket_is_open(old_number));
  keeper.close();
  handle.close();
}

TEST(Socket, CloseOnNullOrInvalidOnlyReleases) {
  Socket null_handle;
  null_handle.close();
  EXPECT_TRUE(null_handle.is_null());
}

TEST(Socket, AcceptGivesAConnectionOfItsOwn) {
  Socket listener;
  ASSERT_TRUE(listener.create());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  platform::socket_length length = sizeof address;
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  Socket client;
  ASSERT_TRUE(client.create());
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  unsigned char peer[16];
  platform::socket_length peer_length = sizeof peer;
  Socket accepted = listener.accept(reinterpret_cast<sockaddr*>(peer), &peer_length);
  ASSERT_NE(accepted.get(), INVALID_SOCKET);
  EXPECT_EQ(accepted.record()->reference_count, 1u);
  EXPECT_NE(accepted.record(), listener.record());
  EXPECT_EQ(send(client.get(), "x", 1, 0), 1);
  char byte = 0;
  EXPECT_EQ(recv(accepted.get(), &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'x');
  accepted.close();
  client.close();

  // accept on a closed listener fails and says so with INVALID_SOCKET.
  listener.close();
  Socket none = listener.accept(reinterpret_cast<sockaddr*>(peer), &peer_length);
  EXPECT_EQ(none.get(), INVALID_SOCKET);
  EXPECT_FALSE(none.is_null());
}

TEST(Socket, CreateWhenSocketFailsKeepsARecordWithNoSocket) {
  Socket handle;
  {
    platform::testing::SocketCreationBlocked blocked;
    EXPECT_FALSE(handle.create());
  }
  ASSERT_FALSE(handle.is_null());
  EXPECT_EQ(handle.get(), INVALID_SOCKET);
  EXPECT_EQ(handle.record()->reference_count, 1u);
  handle.close();  // closes nothing, only releases
  EXPECT_TRUE(handle.is_null());
}

}  // namespace
