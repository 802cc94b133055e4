// The system's own folders, which the game is never put in.
#pragma once

#include <filesystem>
#include <vector>

namespace launcher::platform {

// Folders that belong to the system: neither they nor anything inside them may hold the game.
// (The root of a drive is refused besides these, by whoever checks a folder.) Linux: /usr, /bin,
// /etc, /proc, /sys, /dev, /boot, every /lib* folder, /sbin, /var and /opt. Windows: the Windows
// folder, both Program Files folders and the ProgramData folder, as the system names them (known
// folders); one it cannot name is left out. Given as the system names them, links unresolved.
std::vector<std::filesystem::path> system_folders();

}  // namespace launcher::platform
