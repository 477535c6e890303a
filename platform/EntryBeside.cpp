#include "EntryBeside.h"

#include "FileOps.h"
#include "FileSystem.h"
#include "Text.h"
#include "UniqueFd.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>

namespace korvanta::platform {

std::u16string EntriesBesideFolder(std::u16string_view updateFile) { return std::u16string(updateFile) + u".entries"; }

bool RemoveEntriesBeside(std::u16string_view updateFile) {
  if (updateFile.empty()) return true;  // no update file, no folder of its own
  const std::filesystem::path folder = NativePath(EntriesBesideFolder(updateFile));
  const std::filesystem::path parentPath = folder.has_parent_path() ? folder.parent_path() : std::filesystem::path(".");
  UniqueFd parent(OpenBaseFolder(ToUtf8(parentPath.u16string())));
  if (!parent) return errno == ENOENT;
  InstallFileOps& ops = SystemFileOps();
  const std::string name = ToUtf8(folder.filename().u16string());
  FileStat info{};
  if (ops.FstatAt(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  // A link (or junction) planted under the name goes itself; what it leads to is never touched.
  if (!S_ISDIR(info.st_mode)) return ops.UnlinkAt(parent.get(), name.c_str(), 0) == 0 || errno == ENOENT;
  {
    UniqueFd entries(ops.OpenAt(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!entries) return false;
    // Files only: a download makes no folder in it, and the removal below fails on anything else.
    for (const std::string& entry : NamesInFolder(entries.get())) ops.UnlinkAt(entries.get(), entry.c_str(), 0);
  }  // closed first: Windows removes no folder held open
  return ops.UnlinkAt(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace korvanta::platform
