// The debug log: file naming, framing modes, the time stamp, limits, and the
// safe open (no symbolic links, no FIFOs, private mode).
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "lib/diag/log_file_test_support.h"
#include "zarp/diag.h"

namespace {

using DebugLog = zarp::testing::LogFileTest;

TEST_F(DebugLog, ModesFrameTheMessage) {
  struct Case {
    int mode;
    const char *expected;
  } cases[] = {
      {0, "x,"},    {1, "[1700000000.5] x,\n"}, {2, "[1700000000.5] x,"}, {3, "x,\n"}, {5, "x,\n"},
      {-1, "x,\n"},
  };
  for (const Case &c : cases) {
    unlink(file_.c_str());
    EXPECT_EQ(zarp_write_debug_log(base_.c_str(), c.mode, "%s,", "x"), 0);
    EXPECT_EQ(read_log(), c.expected) << "mode " << c.mode;
  }
}

TEST_F(DebugLog, MillisecondsHaveNoLeadingZeros) {
  struct Case {
    long usec;
    const char *expected;
  } cases[] = {{0, "[1700000000.0] m\n"},
               {999, "[1700000000.0] m\n"},
               {42000, "[1700000000.42] m\n"},
               {999999, "[1700000000.999] m\n"}};
  for (const Case &c : cases) {
    unlink(file_.c_str());
    zarp::testing::wall.tv_usec = c.usec;
    zarp_write_debug_log(base_.c_str(), 1, "m");
    EXPECT_EQ(read_log(), c.expected) << c.usec;
  }
}

TEST_F(DebugLog, AppendsAcrossCallsAndRecreatesARemovedFile) {
  zarp_write_debug_log(base_.c_str(), 0, "a");
  zarp_write_debug_log(base_.c_str(), 0, "%d", 12);
  EXPECT_EQ(read_log(), "a12");
  unlink(file_.c_str());
  zarp_write_debug_log(base_.c_str(), 4, "b");
  EXPECT_EQ(read_log(), "b\n");
}

TEST_F(DebugLog, CreatesThePrivateFileCloseOnExec) {
  const int open_before = open("/dev/null", O_RDONLY);
  close(open_before);
  const mode_t old_mask = umask(0);
  zarp_write_debug_log(base_.c_str(), 0, "secret");
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No descriptor is left behind: the next one is the same number again.
  const int open_after = open("/dev/null", O_RDONLY);
  EXPECT_EQ(open_after, open_before);
  close(open_after);
}

TEST_F(DebugLog, LongMessagesAreCutTo15999Bytes) {
  const std::string big(20000, 'q');
  zarp_write_debug_log(base_.c_str(), 1, "%s", big.c_str());
  const std::string got = read_log();
  const std::string stamp = "[1700000000.5] ";
  ASSERT_EQ(got.size(), stamp.size() + 15999 + 1);
  EXPECT_EQ(got.substr(0, stamp.size()), stamp);
  EXPECT_EQ(got.back(), '\n');
  EXPECT_EQ(got.find_first_not_of('q', stamp.size()), stamp.size() + 15999);
}

TEST_F(DebugLog, MessageEndsAtAnEmbeddedNul) {
  zarp_write_debug_log(base_.c_str(), 3, "ab%cde", 0);
  EXPECT_EQ(read_log(), "ab\n");
}

TEST_F(DebugLog, SymbolicLinkAtTheNameIsNotFollowed) {
  const std::string target = dir_ + "/target";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(symlink(target.c_str(), file_.c_str()), 0);
  zarp_write_debug_log(base_.c_str(), 1, "leak");
  EXPECT_EQ(read_file(target), "keep");

  // A dangling link is not created through either.
  unlink(target.c_str());
  zarp_write_debug_log(base_.c_str(), 1, "leak");
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST_F(DebugLog, FifoOrDirectoryAtTheNameIsIgnoredWithoutBlocking) {
  ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
  // No reader: a blocking open would hang here for ever.
  EXPECT_EQ(zarp_write_debug_log(base_.c_str(), 1, "x"), 0);
  // With a reader the open succeeds, but the type test refuses the FIFO.
  const int reader = open(file_.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  zarp_write_debug_log(base_.c_str(), 1, "x");
  char buf[8];
  EXPECT_LE(read(reader, buf, sizeof buf), 0);
  close(reader);
  unlink(file_.c_str());

  ASSERT_EQ(mkdir(file_.c_str(), 0700), 0);
  EXPECT_EQ(zarp_write_debug_log(base_.c_str(), 1, "x"), 0);
}

TEST_F(DebugLog, UnusableBaseIsASilentNoOp) {
  const std::string too_long(4100, 'a');
  const std::string missing_dir = dir_ + "/no/such/dir/dbg";
  EXPECT_EQ(zarp_write_debug_log(missing_dir.c_str(), 1, "x"), 0);
  EXPECT_EQ(zarp_write_debug_log(too_long.c_str(), 1, "x"), 0);
  EXPECT_EQ(zarp_write_debug_log(nullptr, 1, "x"), 0);
  EXPECT_EQ(zarp_write_debug_log(base_.c_str(), 1, nullptr), 0);
  EXPECT_NE(access(file_.c_str(), F_OK), 0);
}

TEST_F(DebugLog, NameThatWouldBeCutIsNotWritten) {
  // base + "." + pid is one byte too long for a path: cutting it would name a
  // different file ("...dbg.<pid without its last digit>").
  const std::string pid = std::to_string(getpid());
  std::string base = dir_ + "/";
  base += std::string(4096 - base.size() - 1 - pid.size(), 'n');
  ASSERT_EQ(base.size() + 1 + pid.size(), 4096u);
  zarp_write_debug_log(base.c_str(), 0, "x");
  const std::string cut = (base + "." + pid).substr(0, 4095);
  EXPECT_NE(access(cut.c_str(), F_OK), 0);
}

}  // namespace

namespace {

// Writers on several threads append to one file; each entry is one write, so
// every line arrives whole.
TEST_F(DebugLog, ConcurrentEntriesDoNotInterleave) {
  constexpr int kThreads = 4, kEntries = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEntries; ++i)
        zarp_write_debug_log(base_.c_str(), 1, "thread %d entry %03d %s", t, i,
                             std::string(100, static_cast<char>('a' + t)).c_str());
    });
  for (std::thread &th : threads) th.join();

  std::istringstream lines(read_log());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.rfind("[1700000000.5] thread ", 0), 0u) << line;
    const char fill = static_cast<char>('a' + (line[22] - '0'));
    EXPECT_EQ(line.substr(line.size() - 100), std::string(100, fill)) << line;
  }
  EXPECT_EQ(count, kThreads * kEntries);
}

}  // namespace
