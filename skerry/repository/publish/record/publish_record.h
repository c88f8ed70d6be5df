// The record a publish keeps in its staging folder: every change it is about to make to the output, and how far it came.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "skerry/repository/publish/files/file_identity.h"

namespace Skerry {

// The folder of a staging folder that holds the new tree while it is built
// (what a publish has not placed yet stays there).
inline constexpr char kStagedTreeName[] = "tree";

// The folder of a staging folder that holds what its publish replaced or
// moved aside (kept/<N>), until the new tree stands or is put back.
inline constexpr char kKeptName[] = "kept";

// The record beside kept/. Written whole, synced and renamed into place
// before the publish changes anything in the output, so that a run killed at
// any later moment leaves a record of every change it may have made:
//   "skerry publish record 4"                      first line
//   "link <L> <name> <L> <target>"                 a folder link at <name>
//                                                  that the publish goes
//                                                  through, and the folder it
//                                                  led to (its own path)
//   "disk <L> <path>"                              a disk mounted at <path>
//                                                  (relative: a folder of the
//                                                  output; absolute: the disk
//                                                  a linked folder lies on)
//   "folder <L> <path>"                            a folder made at <path>
//   "added <how> <copy> <mark> <L> <path>"         a file placed where none was
//   "replaced <N> <beside> <mark> <how> <copy> <newmark> <L> <path>"
//                                                  the file there before
//                                                  (<mark>) kept at kept/<N>,
//                                                  or at <beside> in its
//                                                  folder, for the new one
//   "aside <N> <beside> <L> <path>"                the entry there moved to
//                                                  kept/<N>, or to <beside>
//   "mode <octal> <mark> <L> <path>"               a file left in place given
//                                                  the published mode
//   "placing"                                      the end of the changes
// in the order they are made (<path> relative to the output, <L> bytes long;
// <mark> a file's inode, size and modification time in nanoseconds; <how>
// "renamed" or "copied", how the new file goes in, and <copy>, the name
// beside its place (kKeptBesidePattern) under which a copy of it is written
// once: a file renamed in is told by its mark; a copy is given the staged
// file's size and modification time before it is renamed into its place,
// so that it is told by that size and time together with its bytes, and a
// copy cut short is known as the publish's own. A file planned to be renamed
// that no rename can take there goes in as such a copy all the same). A copy
// kept at <beside> of a file that takes no second name is written there
// once, and given the found file's size and modification time as it is made
// whole: one without them was cut short. Nothing in it rests on a device
// number, which a disk mounted again does not keep. Records of format 3 (no
// <copy>: a copy written under a name of its own), of format 2 (no disks; a
// copy told by its bytes) and of format 1 (the build before the last: files
// named by device and inode numbers, no links and no disks) are read too,
// and put back as far as their steps can be judged.
inline constexpr char kPublishRecordName[] = "publish.record";

// Beside the record: the marks files took after it was written. A file
// given the published mode may take another inode with it (an overlay of
// two file systems copies a file of its lower layer up), and is known again
// by the mark it bears then. Appended a line at a time, each synced before
// the publish goes on:
//   "mode <mark> <L> <path>"   the file at <path> whose mode the record's
//                              mode step set bears <mark> since
// A last line without its line feed (a kill as it was written) is no line.
// Read with a record of format 4; the builds before never look at it.
inline constexpr char kPublishRemarksName[] = "publish.marks";

// How far the publish came, each an empty file made in one step and synced:
// its new tree stands whole (nothing is ever put back then), or every change
// it made was put back.
inline constexpr char kTreeStandsName[] = "publish.stands";
inline constexpr char kPutBackName[] = "publish.put-back";

// The name of an entry kept beside its place (where kept/ lies on another
// disk, or the file takes no second name): this, then 12 hex digits.
inline constexpr char kKeptBesidePattern[] = ".skerry-kept-%%%%%%%%%%%%";

// Whether `name` is one that kKeptBesidePattern makes, and nothing else.
bool IsKeptBesideName(std::string_view name);

// The format of the records this build writes.
inline constexpr int kPublishRecordFormat = 4;

// One change of a publish to the output.
struct PublishStep {
  enum class Kind { kMadeFolder, kAdded, kReplaced, kMovedAside, kModeSet };
  Kind kind = Kind::kAdded;
  std::filesystem::path path;  // relative to the output
  // kReplaced, kMovedAside: the name in kept/ ("1", "2", ...), and the name
  // beside `path` where kept/ cannot take it.
  std::string keptName;
  std::string besideName;
  // kReplaced, kModeSet: the file that was there.
  FileMark found;
  // kAdded, kReplaced: the new file, and whether it goes in as a copy (onto
  // another disk) rather than by a rename.
  FileMark placed;
  bool copied = false;
  mode_t mode = 0;  // kModeSet: the mode before
  // The format of the record it was read from, which says how its files are
  // told again: 4 and 3 as above; 2, a copy by its bytes alone; 1, a file by its
  // inode alone (`found.inode`, `placed.inode`; no size or time, and no
  // `copied`: a staged file still in the tree with that inode went in as a
  // copy, if at all). Formats 3 and before name no `copyName`.
  int format = kPublishRecordFormat;
  // kAdded, kReplaced (format 4): the name beside `path` that a copy of the
  // new file is written under before it takes its place.
  std::string copyName = {};
  // kModeSet (format 4): the mark the file took as its mode was set, where
  // that gave it another inode (kPublishRemarksName); all zero where it kept
  // its mark.
  FileMark remarked = {};
  bool operator==(const PublishStep&) const = default;
};

// What a staging folder's record says.
struct PublishRecord {
  enum class State {
    kNone,     // no record: its publish changed nothing in the output
    kUnknown,  // a record this program cannot read whole (garbled, too long)
    kPlacing,  // its publish was changing the output: its changes are to be put back
    kStands,   // its new tree stands whole: nothing is put back
    kPutBack,  // its changes were put back
  };
  State state = State::kNone;
  // The folder links the publish went through, by name, and where each led.
  std::map<std::filesystem::path, std::filesystem::path> links;
  // The disks mounted on the publish's way: relative names of folders of the
  // output, or absolute paths of the disks its linked folders lie on.
  std::vector<std::filesystem::path> disks;
  std::vector<PublishStep> steps;
};

// Reads the record of the staging folder `staging`, the marks its files took
// since (format 4) and how far it came. Never throws for what the files
// hold: a record that does not read whole as above (a line cut short or
// garbled, a path that is not a safe relative path, no "placing" at its
// end), a mark its files took that is garbled or names no mode step of it,
// or both "stands" and "put back" at once, make it kUnknown; a mark without
// a record says nothing.
PublishRecord ReadPublishRecord(const std::filesystem::path& staging);

// Writes the record of a publish about to make `steps` through `links`, on
// the way of the disks `disks`: to a new file beside it (SaveWholeFile),
// synced, renamed into place, and the folder synced with `syncFolder`.
// 0, or the errno of the step that failed (no record is then in place).
int WritePublishRecord(const std::filesystem::path& staging,
                       const std::map<std::filesystem::path, std::filesystem::path>& links,
                       const std::vector<PublishStep>& steps, const std::function<int(const char*)>& syncFolder,
                       const std::vector<std::filesystem::path>& disks = {});

// Adds to the record of `staging` the mark `mark` that the file of the mode
// step `step` took as its mode was set (kPublishRemarksName): appended in
// one write and synced, the staging folder synced with `syncFolder` where
// the file was made. 0, or the errno of the step that failed.
int AddPublishRemark(const std::filesystem::path& staging, const PublishStep& step, const FileMark& mark,
                     const std::function<int(const char*)>& syncFolder);

// Marks the record kStands or kPutBack: makes the mark's (empty) file as a
// record is made, and syncs the folder with `syncFolder`. 0, or the errno (the record then says what it
// said before).
int MarkPublishRecord(const std::filesystem::path& staging, PublishRecord::State state,
                      const std::function<int(const char*)>& syncFolder);

}  // namespace Skerry
