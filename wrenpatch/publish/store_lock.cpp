#include "store_lock.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "error_context.hpp"

namespace wrenpatch::publisher {

Result<platform::FileLock> lock_store(const std::filesystem::path& store,
                                      const std::function<void(std::string_view)>& note) {
  const std::filesystem::path path = store / kStoreLockName;
  bool told = false;
  for (;;) {
    auto lock = platform::FileLock::try_acquire(path);
    if (!lock) return with_context(lock.error(), "locking the store " + store.string());
    if (*lock) return std::move(**lock);
    if (!told && note) {
      note("waiting for another publish or prune of " + store.string() + " to finish");
    }
    told = true;
    // The file layer's lock is only ever tried, so it is tried again after a while: runs take
    // seconds to hours, and a tenth of a second more is nothing beside them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace wrenpatch::publisher
