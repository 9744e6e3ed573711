/*
 * Replaces a file's contents in one step, and skips the write when the bytes on disk already
 * match. SameContent makes that comparison; on a mismatch or a read error the caller fills a
 * temporary file, sets its mode and renames it over the target. Failures after the temporary file
 * exists unlink it.
 */
#include "FileWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace korsim {

namespace {

bool SameContent(const std::filesystem::path &path, const void *data, size_t size) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) != size || ec) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> chunk(1 << 20);
  const char *want = static_cast<const char *>(data);
  size_t at = 0;
  bool same = true;
  while (same && at < size) {
    // Reads may come back short, so the offset advances by n; a zero before size bytes means the
    // file shrank and counts as different, which costs just a rewrite.
    ssize_t n = ::read(fd, chunk.data(), std::min(chunk.size(), size - at));
    if (n <= 0) {
      same = false;
      break;
    }
    same = std::memcmp(chunk.data(), want + at, static_cast<size_t>(n)) == 0;
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  return same && at == size;
}

}  // namespace

bool WriteFileIfChanged(const std::filesystem::path &path, const void *data, size_t size, std::string *error) {
  if (SameContent(path, data, size)) return true;
  auto fail = [&](const std::string &what) {
    if (error != nullptr) *error = what + ": " + std::strerror(errno);
    return false;
  };
  // Placed in the target's own directory because rename cannot move a file across file systems.
  // mkstemp replaces the X's in this string, so later messages name the real file.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(path.string() + ": cannot create a temporary file");
  const char *bytes = static_cast<const char *>(data);
  size_t at = 0;
  while (at < size) {
    ssize_t n = ::write(fd, bytes + at, size - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close and unlink may overwrite errno, which fail turns into the message.
      int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = saved;
      return fail(temp + ": cannot write");
    }
    at += static_cast<size_t>(n);
  }
  // The file keeps the usual permissions of a new file, not mkstemp's private ones.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return fail(temp + ": cannot write");
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return fail(path.string() + ": cannot replace");
  }
  return true;
}

}  // namespace korsim
