/*
 * Runs LogFile on real files in a temporary folder. The first opener locks the main log and may
 * rotate it to ".old" or delete stale per-process files; a later opener, while that lock is held,
 * gets a file named after its pid. The tests therefore depend on how long each LogFile lives: a
 * scope that ends gives up the lock, and an object kept alive plays the other process. The last
 * tests write from many threads and check that each line arrives whole.
 */
#include "base/log/log_file.hpp"

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log/temp_folder.hpp"

namespace tessarin::log {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

class LogFileTest : public ::testing::Test {
protected:
  std::filesystem::path logs() const { return tmp.path() / "logs"; }
  std::filesystem::path main_file() const { return logs() / "tessarin-engine.log"; }
  std::filesystem::path old_file() const { return logs() / "tessarin-engine.log.old"; }
  // Two openers inside this test process share one pid, so this is the file the second of them
  // gets.
  std::filesystem::path own_file() const { return logs() / ("tessarin-engine." + std::to_string(::getpid()) + ".log"); }

  // The line must bring its own newline, since the files are later compared byte for byte. A
  // failed ASSERT here leaves only this helper, so the calling test goes on.
  static void write(LogFile& file, std::string_view line) {
    auto written = file.write_line(line);
    ASSERT_TRUE(written) << written.error().message();
  }

  TempFolder tmp;
};

TEST_F(LogFileTest, CreatesMissingFoldersPrivateToTheUser) {
  // Neither "home" nor ".tessarin" exists yet, so open has to create three levels of folders.
  std::filesystem::path data = tmp.path() / "home" / ".tessarin";
  auto file = LogFile::open(data, "engine");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path(), data / "logs" / "tessarin-engine.log");
  write(*file, "hello\n");
  EXPECT_EQ(read_file(file->path()), "hello\n");

  for (const std::filesystem::path& p : {data.parent_path(), data, data / "logs", file->path()}) {
    // The mask 0077 keeps the group and other bits: mode 0700 gives 0 and passes, 0644 gives 044
    // and fails.
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0077, 0u) << p << " is open to other users";
  }
}

TEST_F(LogFileTest, NoFileWhenTheFolderCannotBeCreated) {
  // A regular file stands where the data folder should be, so "logs" cannot be created below it.
  write_file(tmp.path() / "not-a-folder", "x");
  EXPECT_FALSE(LogFile::open(tmp.path() / "not-a-folder", "engine"));
  std::filesystem::create_directories(logs() / "tessarin-engine.log");  // the file's name taken by a folder
  EXPECT_FALSE(LogFile::open(tmp.path(), "engine"));
}

TEST_F(LogFileTest, RestartKeepsThePreviousRunAsOld) {
  {
    // The scope closes the first run before the next open. Were it still alive, its lock would
    // send the second opener to the per-process file and nothing would rotate.
    auto first = LogFile::open(tmp.path(), "engine");
    ASSERT_TRUE(first);
    write(*first, "first run\n");
  }
  EXPECT_FALSE(std::filesystem::exists(old_file())) << "nothing to keep on the first run";

  // Planted so that the rotation has to replace an existing ".old" file: afterwards it holds
  // "first run", not this text.
  write_file(old_file(), "an older run\n");
  {
    auto second = LogFile::open(tmp.path(), "engine");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->path(), main_file());
    EXPECT_EQ(read_file(main_file()), "");
    write(*second, "second run\n");
  }
  EXPECT_EQ(read_file(old_file()), "first run\n");
  EXPECT_EQ(read_file(main_file()), "second run\n");
}

TEST_F(LogFileTest, SecondProcessOnTheFolderWritesItsOwnFile) {
  // The owner's lock is held on its own open file description, exactly as a
  // second process would see it.
  auto owner = LogFile::open(tmp.path(), "engine");
  ASSERT_TRUE(owner);
  write(*owner, "owner\n");
  // A file with this pid's name can already exist. Opening must empty it, so only "second" is
  // found in it below.
  write_file(own_file(), "stale content of a reused pid\n");

  auto second = LogFile::open(tmp.path(), "engine");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path(), own_file());
  write(*second, "second\n");
  // Written after the second open, to show that the owner's file is still in place and still being
  // appended to.
  write(*owner, "owner again\n");

  EXPECT_EQ(read_file(own_file()), "second\n");
  EXPECT_EQ(read_file(main_file()), "owner\nowner again\n");
  EXPECT_FALSE(std::filesystem::exists(old_file())) << "the second process must not rotate the owner's file";
}

TEST_F(LogFileTest, LockHeldByAnotherProcessGivesThePerProcessFile) {
  std::filesystem::create_directories(logs());
  write_file(main_file(), "the other engine's lines\n");
  // Two pipes: one for "locked", one for "done", so neither side can read
  // back its own byte.
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  // A real second process, because the lock belongs to the open file description and the child
  // opens the file by itself.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(main_file().c_str(), O_RDWR);
    // LOCK_NB makes a failed lock return at once; the 'n' then fails the parent's check instead of
    // leaving it waiting.
    char ready = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!::write(to_parent[1], &ready, 1);
    char done;
    (void)!::read(to_child[0], &done, 1);  // hold the lock until the parent is done
    ::_exit(0);
  }
  char ready = 0;
  // Blocks until the child has tried the lock. Without this wait, open below could run first and
  // take the main file itself.
  ASSERT_EQ(::read(to_parent[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'y');

  auto file = LogFile::open(tmp.path(), "engine");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->path(), own_file());
  // The file must be neither emptied nor rotated by an opener that failed to get the lock.
  EXPECT_EQ(read_file(main_file()), "the other engine's lines\n");

  (void)!::write(to_child[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The parent holds both ends of both pipes, so all four descriptors are closed here, after the
  // child has been reaped.
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

TEST_F(LogFileTest, RotatesBeforeTheLineAfterTheLimit) {
  // The limit is compared with the size before a write. Lines are 40 bytes: at 40 and 80 the file
  // is below 100, so the third line brings it to 120, and the fourth finds 120 and rotates first.
  auto file = LogFile::open(tmp.path(), "engine", 100);
  ASSERT_TRUE(file);
  for (char c : {'1', '2', '3'}) write(*file, std::string(39, c) + "\n");
  // 80 bytes were below the limit, so the third line went in whole: the file
  // exceeds the limit by one line.
  EXPECT_EQ(std::filesystem::file_size(main_file()), 120u);
  EXPECT_FALSE(std::filesystem::exists(old_file()));

  write(*file, std::string(39, '4') + "\n");
  EXPECT_EQ(read_file(old_file()), std::string(39, '1') + "\n" + std::string(39, '2') + "\n" + std::string(39, '3') + "\n");
  EXPECT_EQ(read_file(main_file()), std::string(39, '4') + "\n");

  // The fresh file counts from zero and rotates again at the limit,
  // replacing the older rotated file.
  for (char c : {'5', '6'}) write(*file, std::string(39, c) + "\n");
  // Lines '4', '5' and '6' have filled the file to 120 bytes again, so '7' rotates and is left
  // alone in a 40-byte file.
  write(*file, std::string(39, '7') + "\n");
  EXPECT_EQ(std::filesystem::file_size(main_file()), 40u);
  EXPECT_EQ(read_file(old_file()).substr(0, 1), "4");

  // The rotated-to file is still ours: a second opener gets its own file.
  auto second = LogFile::open(tmp.path(), "engine", 100);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path(), own_file());
}

TEST_F(LogFileTest, FailedRotationKeepsWritingTheSameFile) {
  // The first line has 11 bytes, already over the limit of 10, so both later writes meet a file
  // that is due for rotation. They must still succeed and lose nothing.
  auto file = LogFile::open(tmp.path(), "engine", 10);
  ASSERT_TRUE(file);
  write(*file, "0123456789\n");
  // A non-empty folder where the rotated file would go makes the rename fail.
  std::filesystem::create_directories(old_file() / "blocker");
  write(*file, "next\n");
  write(*file, "and on\n");
  EXPECT_EQ(read_file(main_file()), "0123456789\nnext\nand on\n");
}

// Adds log files of a chosen age to the fixture, and a listing of what is left after a cleanup.
class StaleLogCleanup : public LogFileTest {
protected:
  // The time is set last, since creating the content would set it to now. A folder gets a
  // subfolder, so it is not empty.
  void make(const std::string& name, std::chrono::system_clock::time_point mtime, bool folder = false) {
    std::filesystem::path p = logs() / name;
    if (folder)
      std::filesystem::create_directories(p / "inside");
    else
      write_file(p, "x");
    auto since_epoch = mtime.time_since_epoch();
    // Floor and not a plain cast, so the nanoseconds stay in 0 to 999'999'999 before the epoch
    // too: -0.5 s becomes -1 s plus 500'000'000 ns.
    auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = secs.count();
    times[0].tv_nsec = times[1].tv_nsec =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
  }

  // A set, because the order of a directory listing is unspecified.
  std::set<std::string> remaining() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(logs())) names.insert(e.path().filename().string());
    return names;
  }
};

TEST_F(StaleLogCleanup, OwnerRemovesWeekOldPerProcessFilesOnly) {
  using namespace std::chrono;
  std::filesystem::create_directories(logs());
  auto now = system_clock::now();
  // The only entry that must go: digits between the dots, this process name, a regular file and
  // older than seven days. Each of the others misses at least one of these conditions.
  make("tessarin-engine.111.log", now - days{8});
  make("tessarin-engine.222.log", now - days{6});
  make("tessarin-engine.333.log", now + days{1});  // dated in the future
  // No main log exists yet, so open has nothing to rotate and this file is not replaced.
  make("tessarin-engine.log.old", now - days{30});
  make("tessarin-engine.444.log.old", now - days{30});
  make("tessarin-engine.x5.log", now - days{30});
  make("tessarin-engine..log", now - days{30});
  make("tessarin-mcp.555.log", now - days{30});
  make("tessarin-engine.666.log", now - days{30}, /*folder=*/true);

  auto file = LogFile::open(tmp.path(), "engine");
  ASSERT_TRUE(file);
  EXPECT_EQ(remaining(), (std::set<std::string>{
                             "tessarin-engine.log",
                             "tessarin-engine.222.log",
                             "tessarin-engine.333.log",
                             "tessarin-engine.log.old",
                             "tessarin-engine.444.log.old",
                             "tessarin-engine.x5.log",
                             "tessarin-engine..log",
                             "tessarin-mcp.555.log",
                             "tessarin-engine.666.log",
                         }));
}

TEST_F(StaleLogCleanup, ProcessThatDoesNotOwnTheMainFileRemovesNothing) {
  using namespace std::chrono;
  auto owner = LogFile::open(tmp.path(), "engine");
  ASSERT_TRUE(owner);
  // Made after the owner has opened; before that, the owner's own cleanup would have deleted it.
  make("tessarin-engine.111.log", system_clock::now() - days{8});
  auto second = LogFile::open(tmp.path(), "engine");
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::filesystem::exists(logs() / "tessarin-engine.111.log"));
}

TEST_F(StaleLogCleanup, AgeMustExceedSevenDays) {
  using namespace std::chrono;
  std::filesystem::create_directories(logs());
  // A fixed whole second, so the stored time is exact and the boundary can be tested to the
  // second.
  auto mtime = system_clock::time_point(seconds{1'700'000'000});
  make("tessarin-engine.1.log", mtime);
  // 604'800 s is 7 * 24 * 3600, exactly seven days, and the file stays. One second more removes
  // it.
  remove_stale_process_logs(logs(), "engine", mtime + seconds{604'800});
  EXPECT_TRUE(std::filesystem::exists(logs() / "tessarin-engine.1.log"));
  remove_stale_process_logs(logs(), "engine", mtime + seconds{604'801});
  EXPECT_FALSE(std::filesystem::exists(logs() / "tessarin-engine.1.log"));
  // A folder that cannot be listed is skipped quietly.
  remove_stale_process_logs(tmp.path() / "missing", "engine", mtime);
}

// Checks that `text` holds only whole lines written by the writers below and
// returns how many.
std::size_t check_whole_lines(const std::string& text, std::set<std::string>& seen) {
  std::istringstream in(text);
  std::string line;
  std::size_t count = 0;
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  while (std::getline(in, line)) {
    // "<thread>:<seq>:" then a run of the thread's letter of fixed length.
    auto first = line.find(':');
    // If the first colon is missing, npos + 1 wraps to 0 and this search finds nothing either, so
    // one check covers both.
    auto second = line.find(':', first + 1);
    EXPECT_NE(second, std::string::npos) << line;
    // EXPECT does not stop the loop; skipping the line keeps stoi and substr away from text
    // without the expected parts.
    if (second == std::string::npos) continue;
    int thread = std::stoi(line.substr(0, first));
    std::string body = line.substr(second + 1);
    // The length depends on the thread: thread 2 writes 100 + 74 = 174 times 'c'. A piece of
    // another thread's line changes the letter or the length.
    EXPECT_EQ(body, std::string(100 + thread * 37, static_cast<char>('a' + thread))) << "torn line: " << line;
    // The key is "thread:seq". A caller that passes the same set for two files also finds a line
    // that landed in both.
    EXPECT_TRUE(seen.insert(line.substr(0, second)).second) << "duplicate line " << line;
    ++count;
  }
  return count;
}

TEST_F(LogFileTest, ConcurrentWritersNeverInterleaveLines) {
  constexpr int threads = 8;
  constexpr int lines_per_thread = 400;
  // A limit of 1 GiB. The 3200 lines are at most 366 bytes each, so no rotation happens and every
  // line can be counted in one file.
  auto file = LogFile::open(tmp.path(), "engine", std::uint64_t{1} << 30);
  ASSERT_TRUE(file);
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&file, t] {
      for (int i = 0; i < lines_per_thread; ++i) {
        std::string line = fmt::format("{}:{}:{}\n", t, i, std::string(100 + t * 37, static_cast<char>('a' + t)));
        EXPECT_TRUE(file->write_line(line));
      }
    });
  }
  for (auto& w : writers) w.join();
  std::set<std::string> seen;
  EXPECT_EQ(check_whole_lines(read_file(main_file()), seen), std::size_t{threads * lines_per_thread});
}

TEST_F(LogFileTest, RotationUnderConcurrentWritersHappensBetweenWholeLines) {
  constexpr int threads = 8;
  constexpr int lines_per_thread = 300;
  // The threads write more than half a megabyte, so the file rotates many times and earlier
  // rotated files are overwritten. The total number of lines can't be checked here, only that the
  // surviving ones are whole and unique.
  constexpr std::uint64_t limit = 4096;
  auto file = LogFile::open(tmp.path(), "engine", limit);
  ASSERT_TRUE(file);
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&file, t] {
      for (int i = 0; i < lines_per_thread; ++i)
        EXPECT_TRUE(file->write_line(fmt::format("{}:{}:{}\n", t, i, std::string(100 + t * 37, static_cast<char>('a' + t)))));
    });
  }
  for (auto& w : writers) w.join();
  std::set<std::string> seen;
  std::string old_text = read_file(old_file());
  std::string main_text = read_file(main_file());
  // Rotation waits until the limit is reached, so a rotated file is never smaller than it.
  EXPECT_GE(old_text.size(), limit);
  // The main file passes the limit by one line at most. The longest is 366 bytes (a 6-byte prefix,
  // 359 letters and the newline), which 512 covers.
  EXPECT_LT(main_text.size(), limit + 512);
  check_whole_lines(old_text, seen);
  check_whole_lines(main_text, seen);
}

}  // namespace
}  // namespace tessarin::log
