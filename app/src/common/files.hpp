// Files and folders as every module writes and reads them: the user's configuration and
// cache folders, whole writes, replacing a file in one step, a temporary file that is never a link, and
// reading a settings-sized regular file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace halvoro::files {

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config when HOME is set and not empty. None when neither applies: each caller
// says what that means for it. Read on every call.
std::optional<std::filesystem::path> config_home();

// The user's cache folder, by the same rule: $XDG_CACHE_HOME when it is an absolute path,
// else $HOME/.cache when HOME is set and not empty, else none. Read on every call.
std::optional<std::filesystem::path> cache_home();

// Creates `dir` and every missing folder above it with `mode` (less the umask); a folder
// that is there already is fine.
Status make_dirs(const std::filesystem::path& dir, mode_t mode);

// Writes every byte of `data` to `fd`, continuing partial writes. A file-size limit makes
// the write fail with the system's "File too large": the first call sets SIGXFSZ, whose
// default action would end the process, to be ignored (unless a handler is installed).
Status write_all(int fd, std::string_view data);

// Puts the file `from`, open for writing as `fd`, in the place of `to` so that it lasts:
// syncs and closes `fd` (closed whatever happens), renames `from` over `to`, and syncs the
// folder so the rename survives a crash too. On an error `from` stays where it is.
Status sync_and_rename(int fd, const std::filesystem::path& from, const std::filesystem::path& to);

// The file that `path` finally names, to be replaced by a regular file: a symbolic link
// there is read and followed, a relative target against the link's own folder, and so on
// along a chain of links. `path` itself when it is no link or nothing is there yet; a link
// whose target does not exist gives that target. More than 40 links (a loop among them) is
// the system's "Too many levels of symbolic links". Something other than a regular file at
// the end (a device, FIFO, socket or folder, which a rename would replace or which refuses
// it) is "<file> není obyčejný soubor", naming the file at the end of the links.
Result<std::filesystem::path> final_target(const std::filesystem::path& path);

// Replaces `path` with `content` in one step: a new temporary file beside it, created with
// `mode` (less the umask), written whole and moved over `path` by sync_and_rename. A failure
// removes the temporary file and leaves `path` as it was.
Status replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode);

// Opens `path` for writing as an empty regular file of its own, never through a link: a
// symbolic link, FIFO, socket or device in its place is removed and a new file created with
// `mode` (less the umask); a regular file is truncated. Returns the descriptor.
Result<int> open_regular_for_writing(const std::filesystem::path& path, mode_t mode);

// The whole content of `path` when it is a regular file (or a link to one) of at most
// `max_size` bytes. Opening never waits (a FIFO there is refused at once, not read), and
// the kind is checked on the opened file. Anything else is an error.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_size);

}  // namespace halvoro::files
