// The page's files and the window icon, compressed into the program at build time (the generated
// source comes from app/tools/embed_assets.cpp).
#pragma once

#include <span>

#include "shell.hpp"

namespace launcher {

std::span<const shell::Asset> page_assets();
std::span<const shell::Asset> icon_assets();

}  // namespace launcher
