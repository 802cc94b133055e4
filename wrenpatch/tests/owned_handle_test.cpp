// The one owner of a system handle behind `File`, `FileLock` and `Hold`: whoever holds it last
// closes it, exactly once, and a released handle is left to the caller.
#include <gtest/gtest.h>

#include <utility>

#include "platform/file.hpp"
#include "test_util.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace wrenpatch::testing {
namespace {

using platform::OwnedHandle;

// A fresh system handle on a file of `dir`, and whether a handle is still open.
#ifdef _WIN32
int open_handle(const fs::path& dir) {
  HANDLE h = CreateFileW((dir / "file").c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? -1 : HandleToLong(h);
}
bool is_open(int handle) {
  DWORD flags = 0;
  return GetHandleInformation(LongToHandle(handle), &flags) != 0;
}
void close_handle(int handle) { CloseHandle(LongToHandle(handle)); }
#else
int open_handle(const fs::path& dir) {
  return ::open((dir / "file").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
}
bool is_open(int handle) { return ::fcntl(handle, F_GETFD) != -1; }
void close_handle(int handle) { ::close(handle); }
#endif

TEST(OwnedHandleTest, TheLastOwnerClosesTheHandleOnce) {
  TempDir dir;
  const int a = open_handle(dir.path());
  const int b = open_handle(dir.path());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    OwnedHandle first(a);
    EXPECT_TRUE(first);
    {
      // Moved on: the source no longer owns it, and dropping the source leaves it open.
      OwnedHandle moved(std::move(first));
      EXPECT_FALSE(first);
      EXPECT_EQ(moved.get(), a);
      first = std::move(moved);
    }
    EXPECT_TRUE(is_open(a));
    EXPECT_EQ(first.get(), a);

    // Assigned over: the handle it held is closed at once, the new one kept.
    OwnedHandle second(b);
    first = std::move(second);
    EXPECT_FALSE(is_open(a));
    EXPECT_TRUE(is_open(b));

    // Assigned to itself: still owned and open.
    OwnedHandle& same = first;
    first = std::move(same);
    EXPECT_EQ(first.get(), b);
    EXPECT_TRUE(is_open(b));
  }
  EXPECT_FALSE(is_open(b));
}

TEST(OwnedHandleTest, AReleasedHandleIsTheCallersToClose) {
  TempDir dir;
  const int h = open_handle(dir.path());
  ASSERT_GE(h, 0);
  int released = -1;
  {
    OwnedHandle owner(h);
    released = owner.release();
    EXPECT_FALSE(owner);
  }
  EXPECT_EQ(released, h);
  EXPECT_TRUE(is_open(h));
  close_handle(h);

  // An empty owner closes nothing.
  OwnedHandle none;
  none.reset();
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace wrenpatch::testing
