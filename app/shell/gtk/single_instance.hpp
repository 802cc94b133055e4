// One launcher per user and data folder: two launchers updating one game folder at once could
// damage it, so a second start hands over to the first and ends.
//
// The first instance owns an abstract Unix socket whose name is derived from the identifier, the
// data folder and the user id. The system frees the name when that process ends, however it ends,
// so a crash never leaves a stale claim behind.
#pragma once

#include <filesystem>
#include <string_view>

#include "wrenpatch/error.hpp"

namespace shell {

// Claims the instance. Gives a listening socket (>= 0) to the first instance, which watches it for
// activation requests; gives -1 after asking the running instance to come to the front.
wrenpatch::Result<int> claim_single_instance(std::string_view identifier,
                                             const std::filesystem::path& data_dir);

// Accepts one activation request on the listening socket; true when one was taken.
bool take_activation(int listen_fd);

}  // namespace shell
