/*
 * Socket's ownership rules are checked against real system sockets: the tests keep the raw number
 * aside, drop or close handles, and then ask whether the system still has that number open. Since
 * dropping a handle leaves its socket open, the tests close by hand what they created.
 */
#include "net/socket.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"

namespace {

using platform::testing::socket_is_open;

TEST(Socket, CopyAndReleaseKeepTheSocketOpen) {
  Socket first;
  ASSERT_TRUE(first.create());
  // Kept apart because first.get() gives INVALID_SOCKET once first is closed.
  SOCKET number = first.get();
  {
    // The inner scope runs this copy's destructor, which takes the count from 2 back to 1.
    Socket copy = first;
    EXPECT_EQ(copy.get(), number);
  }
  EXPECT_TRUE(socket_is_open(number));
  EXPECT_EQ(first.get(), number);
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
  // No handle knows the number any more, so only the raw call can close it.
  closesocket(number);
}

TEST(Socket, CloseOnOneHolderClosesForAll) {
  // Declared outside the block so that it is still open when first's destructor runs at the
  // closing brace.
  Socket later;
  {
    Socket first;
    ASSERT_TRUE(first.create());
    Socket second = first;
    SOCKET number = first.get();
    second.close();
    EXPECT_TRUE(second.is_null());
    EXPECT_FALSE(socket_is_open(number));
    // The first holder is only released when it goes: a socket made since, which the system
    // may give the same number, stays open.
    ASSERT_TRUE(later.create());
  }
  EXPECT_TRUE(socket_is_open(later.get()));
  later.close();
}

TEST(Socket, CreateAgainGivesANewRecordAndLeavesTheOldSocketOpen) {
  Socket handle;
  ASSERT_TRUE(handle.create());
  SOCKET old_number = handle.get();
  Socket keeper = handle;  // still holds the old socket
  ASSERT_TRUE(handle.create());
  // Certain to differ, because keeper's socket is still open and the system cannot hand out its
  // number again.
  EXPECT_NE(handle.get(), old_number);
  EXPECT_EQ(keeper.get(), old_number);
  EXPECT_TRUE(socket_is_open(old_number));
  // The two are apart now: closing the old one leaves the new one open.
  keeper.close();
  EXPECT_FALSE(socket_is_open(old_number));
  EXPECT_TRUE(socket_is_open(handle.get()));
  handle.close();
}

TEST(Socket, CloseOnNullOrInvalidOnlyReleases) {
  Socket null_handle;
  // With no record there is no number to close, and the release returns at once.
  null_handle.close();
  EXPECT_TRUE(null_handle.is_null());
}

TEST(Socket, AcceptGivesAConnectionOfItsOwn) {
  Socket listener;
  ASSERT_TRUE(listener.create());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0 from the empty braces, so the system picks a free one; getsockname below
  // reads it back for the connect.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  platform::socket_length length = sizeof address;
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  Socket client;
  ASSERT_TRUE(client.create());
  // The system completes the connection into the listen queue, so this returns before accept is
  // called and one thread can play both sides.
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  unsigned char peer[16];
  platform::socket_length peer_length = sizeof peer;
  Socket accepted = listener.accept(reinterpret_cast<sockaddr*>(peer), &peer_length);
  ASSERT_NE(accepted.get(), INVALID_SOCKET);
  EXPECT_NE(accepted.get(), listener.get());
  EXPECT_EQ(send(client.get(), "x", 1, 0), 1);
  char byte = 0;
  // The byte sent by client arrives here, which shows that the accepted socket is the other end of
  // that connection.
  EXPECT_EQ(recv(accepted.get(), &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'x');
  // Closing the connection leaves the listener open.
  const SOCKET accepted_number = accepted.get();
  accepted.close();
  EXPECT_FALSE(socket_is_open(accepted_number));
  EXPECT_TRUE(socket_is_open(listener.get()));
  client.close();

  // accept on a closed listener fails and says so with INVALID_SOCKET.
  listener.close();
  Socket none = listener.accept(reinterpret_cast<sockaddr*>(peer), &peer_length);
  EXPECT_EQ(none.get(), INVALID_SOCKET);
  // A failed accept still returns a handle with a record, so a caller has to test get() rather
  // than is_null().
  EXPECT_FALSE(none.is_null());
}

TEST(Socket, CreateWhenSocketFailsKeepsARecordWithNoSocket) {
  Socket handle;
  {
    platform::testing::SocketCreationBlocked blocked;
    EXPECT_FALSE(handle.create());
  }
  // The same holds for create: a handle that is not null proves nothing about the socket, only the
  // returned bool or get() does.
  ASSERT_FALSE(handle.is_null());
  EXPECT_EQ(handle.get(), INVALID_SOCKET);
  handle.close();  // closes nothing, only releases
  EXPECT_TRUE(handle.is_null());
}

}  // namespace
