#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace velmora::platform {

// Files the SDK keeps are its user's alone: folders 0700, files 0600, whatever the umask.

// Makes `folder` and every missing folder above it, each owner-only; folders already there
// are left as they are. False with `ec` set when one cannot be made.
bool createPrivateDirectories(const std::filesystem::path& folder, std::error_code& ec);

// Takes the group's and others' permission bits off a file this user owns (an older version
// made its files readable by all); a missing file, or another user's, is left alone.
void keepToOwner(const std::filesystem::path& file);

// What is at `path` when it is there and is no regular file ("a named pipe", "a folder", ...),
// found without opening it; empty when nothing is there or it is a regular file. Links are
// followed.
std::string nonRegularFileKind(const std::filesystem::path& path);

}  // namespace velmora::platform
