#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::platform::app {

// Until each application had a documents folder of its own, every application of a user kept
// its files directly in the shared folder ($XDG_DATA_HOME/velmora): the store with its -wal,
// -shm and -lock files, the user defaults and the beacon firmware downloads. The first
// application of this release to start after an update takes those files over into its own
// folder, once; the others start with a folder of their own, empty.
//
// What the shared folder holds afterwards: its lock files (a process of the earlier release
// may hold them), the application folders and kMovedToFileName, which names the folder the
// files went to. The earlier release started again there (a rollback) finds no store and no
// defaults and starts afresh; what it writes stays in the shared folder, and this release
// never takes it over (the take-over has been done) nor touches the folder it went to.

// The file in the shared folder that names the application folder the files went to: its
// first line is that folder's name; a second line "complete" once every file is there. No
// application folder can have its name ('@' becomes '_' in those).
inline constexpr std::string_view kMovedToFileName = "@moved-to";

enum class TakeOver {
  Nothing,         // no file of the earlier release to take (or none left)
  TakenOver,       // this call moved the files, or finished moving them after a cut-off
  TakenByAnother,  // another application's folder took them
  FolderInUse,     // the application's folder already had files: both are left as they are
  StoreInUse,      // a store in the shared folder is open (a process of the earlier release,
                   // or of this one that started meanwhile, runs on it): nothing moved; this
                   // start uses the shared folder, as that release did, and a later one takes
                   // the files over
  Busy,            // another take-over did not end within the wait, or a store to finish
                   // moving is open: nothing moved this time
  Failed,          // a move failed (logged); the next start goes on from there
};

// Takes the files the earlier release left in `shared` over into `folder` (its application
// folder, named `folderName`, inside `shared`), unless another application's folder already
// took them or `folder` already has files of the same names. Safe when several processes start
// at once (they take turns under a lock on the shared folder, waited for at most `wait`), and
// when a take-over is cut off: the files belong to the named folder from the moment
// kMovedToFileName is written, and the next start of that application moves what is left.
// A store is taken while it holds both owner locks (no store of either release has it
// open), with its log folded into the file first, so it moves as one file.
//
// `afterStep`, when given, is called after each step (the marker written, each file moved):
// a test ends the process there to cut the take-over off.
TakeOver takeOverEarlierDocuments(const std::filesystem::path& shared, const std::string& folderName,
                                  std::chrono::milliseconds wait = std::chrono::seconds(5),
                                  const std::function<void(std::string_view step)>& afterStep = {});

}  // namespace velmora::platform::app
