// SocketReadable and SocketWritable as bases of an application message:
// the exported special members work through a derived type, and a message
// travels through a library socket in the wire format a raw peer expects.

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

#include "test_support.hpp"

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::SocketReadable;
using qz::net::SocketWritable;
using qz::net::VELMORSocket;
using namespace velmor_test;

static_assert(std::is_abstract_v<SocketReadable>);
static_assert(std::is_abstract_v<SocketWritable>);
static_assert(std::is_abstract_v<VELMORSocket>);
// Messages are never deleted through the interfaces (no virtual destructor,
// so it is refused at compile time); sockets are, and must close and free.
static_assert(!std::is_destructible_v<SocketReadable>);
static_assert(!std::is_destructible_v<SocketWritable>);
static_assert(std::has_virtual_destructor_v<VELMORSocket>);

// An application message: two coordinates and a label.
class Point final : public SocketReadable, public SocketWritable {
 public:
  Point() = default;
  Point(std::int32_t x, std::int32_t y, std::string label)
      : x_(x), y_(y), label_(std::move(label)) {}

  QZSockError ReadFrom(VELMORSocket& socket) override {
    QZSockError err = socket.ReadInt32(x_);
    if (err != QZSockOk) return err;
    err = socket.ReadInt32(y_);
    if (err != QZSockOk) return err;
    return socket.ReadString(label_);
  }

  QZSockError WriteTo(VELMORSocket& socket) const override {
    QZSockError err = socket.WriteInt32(x_);
    if (err != QZSockOk) return err;
    err = socket.WriteInt32(y_);
    if (err != QZSockOk) return err;
    return socket.WriteString(label_);
  }

  bool operator==(const Point& other) const {
    return x_ == other.x_ && y_ == other.y_ && label_ == other.label_;
  }

 private:
  std::int32_t x_ = 0;
  std::int32_t y_ = 0;
  std::string label_;
};

static_assert(std::is_copy_constructible_v<Point> &&
              std::is_move_constructible_v<Point> &&
              std::is_copy_assignable_v<Point> &&
              std::is_move_assignable_v<Point>);

TEST(Interfaces, DerivedMessageIsCopiedMovedAndAssigned) {
  const Point original(3, -4, "origin");

  Point copy(original);
  EXPECT_EQ(copy, original);
  Point moved(std::move(copy));
  EXPECT_EQ(moved, original);

  Point assigned;
  assigned = original;
  EXPECT_EQ(assigned, original);
  Point moveAssigned;
  moveAssigned = std::move(assigned);
  EXPECT_EQ(moveAssigned, original);
}

TEST(Interfaces, AssigningTheInterfacePartChangesNothing) {
  Point target(1, 2, "target");
  const Point source(7, 8, "source");

  SocketReadable& readable = target;
  SocketWritable& writable = target;
  EXPECT_EQ(&(readable = source), &readable);
  EXPECT_EQ(&(writable = source), &writable);
  EXPECT_EQ(&(readable = Point(9, 9, "temporary")), &readable);
  EXPECT_EQ(&(writable = Point(9, 9, "temporary")), &writable);
  EXPECT_EQ(target, Point(1, 2, "target"));
}

TEST(Interfaces, MessageRoundTripsThroughASocket) {
  LibraryAndRawPeer pair;
  ASSERT_TRUE(pair.socket);
  PeerWatchdog watchdog(pair.peer.get());
  const std::string wire =
      "00 00 00 03 ff ff ff fc 00 00 00 00 00 00 00 06 6f 72 69 67 69 6e";

  const Point sent(3, -4, "origin");
  const SocketWritable& out = sent;
  ASSERT_FALSE(out.WriteTo(*pair.socket) != QZSockOk);
  const Bytes received = RecvExactly(pair.peer.get(), 22);
  EXPECT_EQ(Hex(received), wire);

  // The raw peer echoes the bytes; the message reads itself back.
  SendAll(pair.peer.get(), received);
  Point back;
  SocketReadable& in = back;
  ASSERT_FALSE(in.ReadFrom(*pair.socket) != QZSockOk);
  EXPECT_EQ(back, sent);
  EXPECT_FALSE(watchdog.fired());
}

}  // namespace
