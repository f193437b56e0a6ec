// Starting the disk writes of a tree while another process still fills it.
// A flush that comes after the filling (syncTree) then finds little left to
// wait for: the writes overlap the unpacking instead of following it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace env {

// While it lives, a thread of its own looks through the tree below the
// open directory `directory` now and then and asks the kernel to start
// writing out what was added to each regular file since it last looked
// (sync_file_range with SYNC_FILE_RANGE_WRITE: nothing waits for the disk,
// no metadata is flushed, nothing outside the tree is touched). Links are
// never followed. It only ever makes a later flush shorter; whatever fails
// is left to that flush. The destructor stops and joins the thread; the
// thread takes no signal, so the ones the program handles still reach its
// main thread.
class EarlyWriteback {
 public:
  explicit EarlyWriteback(int directory);
  ~EarlyWriteback();
  EarlyWriteback(const EarlyWriteback&) = delete;
  EarlyWriteback& operator=(const EarlyWriteback&) = delete;

  // One look through the tree, as the thread takes it; for tests.
  static void submitGrowth(int directory, std::map<std::pair<dev_t, ino_t>, off_t>* submitted);

 private:
  void run(int directory);

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace env
