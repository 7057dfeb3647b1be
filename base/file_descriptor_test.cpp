/*
 * Checks that an owner closes its descriptor at the right moment and that bytes pass through a
 * pipe unchanged. The first test asks the kernel about the descriptor number, since the owner's
 * own state would not prove a close.
 */
#include "base/file_descriptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace korvel::base {
namespace {

using namespace std::string_literals;

bool IsOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe MakePipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(UniqueFd, ClosesOnceWhateverHappensToIt) {
  int fd = -1;
  {
    Pipe pipe = MakePipe();
    fd = pipe.read.Get();
    UniqueFd moved = std::move(pipe.read);
    EXPECT_FALSE(pipe.read.IsOpen());
    EXPECT_TRUE(IsOpenDescriptor(fd)) << "a move does not close";
    // The target holds the read end at this point, so the assignment closes that and takes over
    // the write end.
    moved = std::move(pipe.write);
    EXPECT_FALSE(IsOpenDescriptor(fd)) << "assigning over an owner closes its descriptor";
    fd = moved.Get();
  }
  EXPECT_FALSE(IsOpenDescriptor(fd)) << "going out of scope closes";

  Pipe pipe = MakePipe();
  fd = pipe.write.Get();
  EXPECT_EQ(pipe.write.Close(), 0);
  EXPECT_FALSE(IsOpenDescriptor(fd));
  EXPECT_FALSE(pipe.write.IsOpen());
  EXPECT_EQ(pipe.write.Close(), 0) << "closing again does nothing";
}

TEST(ReadSomeAndWriteAll, CarryBytesAndReportErrno) {
  Pipe pipe = MakePipe();
  // The s suffix keeps the NUL, so all 13 characters are sent.
  const std::string sent = "bytes\0through"s;
  ASSERT_TRUE(WriteAll(pipe.write.Get(), std::as_bytes(std::span(sent))).has_value());
  // Without this close the second read would block: a pipe reports its end only once no write end
  // is open.
  ASSERT_EQ(pipe.write.Close(), 0);
  std::string got(64, '\0');
  const auto read = ReadSome(pipe.read.Get(), std::as_writable_bytes(std::span(got)));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(got.substr(0, *read), sent);
  EXPECT_EQ(ReadSome(pipe.read.Get(), std::as_writable_bytes(std::span(got))), 0u) << "the end";

  EXPECT_EQ(ReadSome(-1, std::as_writable_bytes(std::span(got))).error(), EBADF);
  // This end is open, but not for writing, which is EBADF too.
  EXPECT_EQ(WriteAll(pipe.read.Get(), std::as_bytes(std::span(sent))).error(), EBADF);
}

}  // namespace
}  // namespace korvel::base
