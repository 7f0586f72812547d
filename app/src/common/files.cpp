#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

namespace halvoro::files {
namespace {

namespace fs = std::filesystem;

std::string os_error(int err) { return std::system_category().message(err); }

// Closes a descriptor at the end of a scope unless it was handed on.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A file that outgrows RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process
// mid-write. Ignored, the write fails with EFBIG and the caller reports it like any other
// write error. A handler someone installed is left alone.
void ignore_file_size_signal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGXFSZ, &ignore, nullptr);
    }
  });
}

void sync_folder(const fs::path& file) {
  const fs::path dir = file.parent_path();
  if (const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// A name beside `path` that no one else uses: hidden, with the process id and a counter.
fs::path temporary_beside(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  fs::path name = path;
  name.replace_filename("." + path.filename().string() + "." + std::to_string(::getpid()) + "-" +
                        std::to_string(counter++));
  return name;
}

// An XDG base folder: the variable `name` when it holds an absolute path, else `below_home`
// under $HOME.
std::optional<fs::path> xdg_home(const char* name, const char* below_home) {
  const char* xdg = std::getenv(name);
  if (xdg && xdg[0] == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') return fs::path(home) / below_home;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> config_home() { return xdg_home("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> cache_home() { return xdg_home("XDG_CACHE_HOME", ".cache"); }

Status make_dirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(os_error(ENOTDIR));
  }
  if (errno != ENOENT) return fail(os_error(errno));
  if (auto s = make_dirs(dir.parent_path(), mode); !s) return s;
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have created it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(os_error(err));
  }
  return {};
}

Status write_all(int fd, std::string_view data) {
  ignore_file_size_signal();
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status sync_and_rename(int fd, const fs::path& from, const fs::path& to) {
  const bool synced = ::fsync(fd) == 0;
  const int sync_error = errno;
  if (::close(fd) != 0 && synced) return fail(os_error(errno));
  if (!synced) return fail(os_error(sync_error));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error(errno));
  // The new file is complete whether or not the folder's sync succeeds.
  sync_folder(to);
  return {};
}

Result<fs::path> final_target(const fs::path& path) {
  // As many links as the kernel follows in one path.
  constexpr int kMaxLinks = 40;
  fs::path current = path;
  for (int links = 0;; ++links) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      // Nothing there yet (or no folder for it): the writer creates it, or says why not.
      if (errno == ENOENT) return current;
      return fail(os_error(errno));
    }
    if (S_ISREG(st.st_mode)) return current;
    if (!S_ISLNK(st.st_mode)) return fail(current.string() + " není obyčejný soubor");
    if (links == kMaxLinks) return fail(os_error(ELOOP));
    std::error_code error;
    const fs::path next = fs::read_symlink(current, error);
    if (error) return fail(error.message());
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
}

Status replace_file(const fs::path& path, std::string_view content, mode_t mode) {
  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = temporary_beside(path);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // A name left by an earlier process of the same id: take the next one.
    if (fd < 0 && (errno != EEXIST || attempt == 100)) return fail(os_error(errno));
  }
  Status status = write_all(fd, content);
  if (status) {
    status = sync_and_rename(fd, temporary, path);
  } else {
    ::close(fd);
  }
  if (!status) ::unlink(temporary.c_str());
  return status;
}

Result<int> open_regular_for_writing(const fs::path& path, mode_t mode) {
  // Without following a link, and without waiting for a reader should a FIFO be there.
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (fd.get() >= 0) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
    if (S_ISREG(st.st_mode)) {
      if (::ftruncate(fd.get(), 0) != 0) return fail(os_error(errno));
      const int flags = ::fcntl(fd.get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error(errno));
      return fd.release();
    }
  } else if (errno != ELOOP && errno != ENXIO) {
    // ELOOP: a symbolic link; ENXIO: a FIFO without a reader or a socket. Anything else
    // (a folder, no access) is the answer.
    return fail(os_error(errno));
  }
  // Not a regular file of its own: put a new one in its place.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
  const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (created < 0) return fail(os_error(errno));
  return created;
}

Result<std::string> read_regular_file(const fs::path& path, std::size_t max_size) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const std::string too_large = "larger than " + std::to_string(max_size) + " bytes";
  if (static_cast<std::uintmax_t>(st.st_size) > max_size) return fail(too_large);

  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (text.size() + static_cast<std::size_t>(n) > max_size) return fail(too_large);
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace halvoro::files
