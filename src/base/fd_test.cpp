#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pellinor {
namespace {

// A pipe whose write end is handed to the owner under test: the read end
// reaches its end exactly when the last write end has been closed.
struct Pipe {
  UniqueFd read;
  int write = -1;

  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    read.reset(p[0]);
    write = p[1];
  }
  bool WriterClosed() const {
    char c;
    ssize_t n = ::read(read.get(), &c, 1);
    EXPECT_TRUE(n == 0 || errno == EAGAIN) << "read: " << errno;
    return n == 0;
  }
};

TEST(UniqueFd, ClosesWhatItOwnsExactlyWhenItsOwnerGoes) {
  Pipe a, b, c;
  {
    UniqueFd owner(a.write);
    EXPECT_TRUE(owner.valid());
    EXPECT_EQ(owner.get(), a.write);
    EXPECT_FALSE(a.WriterClosed());
  }
  EXPECT_TRUE(a.WriterClosed());

  // Released: the caller owns it now, so going away leaves it open.
  int kept;
  {
    UniqueFd owner(b.write);
    kept = owner.release();
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(owner.get(), -1);
  }
  EXPECT_EQ(kept, b.write);
  EXPECT_FALSE(b.WriterClosed());
  ::close(kept);
  EXPECT_TRUE(b.WriterClosed());

  // reset closes the old descriptor at once and owns the new one.
  {
    UniqueFd owner(c.write);
    Pipe d;
    owner.reset(d.write);
    EXPECT_TRUE(c.WriterClosed());
    EXPECT_FALSE(d.WriterClosed());
    owner.reset();
    EXPECT_TRUE(d.WriterClosed());
    EXPECT_FALSE(owner.valid());
  }

  // A failed open's -1 (or any negative number) is no descriptor.
  EXPECT_FALSE(UniqueFd(-1).valid());
  EXPECT_EQ(UniqueFd(-5).get(), -1);
}

TEST(UniqueFd, MovingHandsOverOwnershipWithoutClosing) {
  Pipe a, b;
  UniqueFd target(a.write);
  {
    UniqueFd source(b.write);
    UniqueFd moved(std::move(source));
    EXPECT_FALSE(source.valid());
    // Assigning closes what the target held; the moved descriptor stays open.
    target = std::move(moved);
    EXPECT_FALSE(moved.valid());
    EXPECT_TRUE(a.WriterClosed());
  }
  EXPECT_EQ(target.get(), b.write);
  EXPECT_FALSE(b.WriterClosed());
  auto& self = target;
  target = std::move(self);
  EXPECT_FALSE(b.WriterClosed());
  target = UniqueFd();
  EXPECT_TRUE(b.WriterClosed());
}

TEST(UniqueFd, CloseReportsTheErrnoOfAFailedCloseAndHoldsNoneEitherWay) {
  Pipe a;
  UniqueFd owner(a.write);
  EXPECT_EQ(owner.Close(), 0);
  EXPECT_FALSE(owner.valid());
  EXPECT_TRUE(a.WriterClosed());
  EXPECT_EQ(owner.Close(), 0) << "holding none is nothing to close";

  // A number that is not open (closed behind the owner's back) fails to close.
  Pipe b;
  ASSERT_EQ(::close(b.write), 0);
  UniqueFd stale(b.write);
  EXPECT_EQ(stale.Close(), EBADF);
  EXPECT_FALSE(stale.valid());
}

}  // namespace
}  // namespace pellinor
