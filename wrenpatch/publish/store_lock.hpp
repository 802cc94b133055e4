// One publish or prune at a time in a content store.
//
// Both hold an exclusive lock on STORE/.lock (platform::FileLock) for their whole run: a prune
// then never removes objects that a running publish has just written and no manifest names yet,
// and publishes into one store (of one platform or of several) follow one another. A second one
// waits for the first to end; the system releases the lock however a process ends, so a crashed
// run never leaves the store locked.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/file.hpp"
#include "wrenpatch/error.hpp"

namespace wrenpatch::publisher {

// The lock's file in the store's top folder. Its name starts with a dot, like every name in a store
// that a server need not serve.
inline constexpr std::string_view kStoreLockName = ".lock";

// Takes the store's lock, creating the file when missing (the store's folder must exist), and
// waits while another process (or another call in this one) holds it; `note`, when given, is told
// once that it waits. An error when the file cannot be opened (a store that cannot be written).
Result<platform::FileLock> lock_store(const std::filesystem::path& store,
                                      const std::function<void(std::string_view)>& note);

}  // namespace wrenpatch::publisher
