#pragma once

// Filling in the names of a stored report's frames that have none, from debug files found
// by their images' build ids (never by path), keeping every address and offset, and never
// changing a name the capture found. Added names are marked (Symbol::addedLater).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvenor/report.h"

namespace talvenor::latenames {

// Where debug files are looked for by build id, in this order: the system's separate debug
// files (DEBUGROOT/.build-id/ab/cdef....debug), each folder of `debugFolders` (its own
// .build-id tree, and every ELF file in it and below, whatever its name, by the build id it
// carries), the image's own file when it is still there with the same build id, and
// `remote` (debuginfod) last.
struct DebugFileSources {
  std::filesystem::path debugRoot = "/usr/lib/debug";
  std::vector<std::filesystem::path> debugFolders;
  bool imageFiles = true;
  std::function<std::optional<std::filesystem::path>(std::string_view buildID)> remote;
};

struct NamesAdded {
  // Frames that got names.
  std::size_t frames = 0;
  // Frames that had a name but no file and line, and got them: their outermost symbol is
  // the debug file's outermost function of the same name.
  std::size_t lines = 0;
  // The paths of the images whose frames lacked names, for which no file with debug
  // information was found, and some of whose frames still have none.
  std::vector<std::string> imagesWithoutFile;
};

// What addNames does, for several reports in turn: the debug folders are scanned once and
// one symbolizer names every report's frames. Not for several threads at once.
//
// Example:
//   NameFinder finder({.debugFolders = {"/home/me/build"}});
//   for (TalvenorReport& report : reports) { NamesAdded added = finder.addNames(report); }
class NameFinder {
 public:
  explicit NameFinder(DebugFileSources sources);
  ~NameFinder();
  NameFinder(const NameFinder&) = delete;
  NameFinder& operator=(const NameFinder&) = delete;

  NamesAdded addNames(TalvenorReport& report);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Fills in `report`'s frames that have no symbols (or a symbol without file and line where a
// debug file gives them) from debug files of `sources`.
NamesAdded addNames(TalvenorReport& report, const DebugFileSources& sources);

// Whether any frame of the report's lacks a name and its image has a build id: what a later
// look-up could fill in.
bool lacksNames(const TalvenorReport& report);

// Rewrites the stored report at `path` with `change` applied to it, atomically, under the
// report's lock (taken by every rewriter of it): read strictly, changed, written whole
// beside it and renamed over it. False, with the reason in `why`, when it could not be read
// or written; `change` returning false leaves the file as it was.
bool rewriteReport(const std::filesystem::path& path,
                   const std::function<bool(TalvenorReport&)>& change, std::string& why);

}  // namespace talvenor::latenames
