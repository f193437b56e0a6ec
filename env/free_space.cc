/*
 * Asks statvfs by path or fstatvfs by descriptor, then turns either answer into bytes through one
 * shared helper.
 */
#include "env/free_space.h"

#include <sys/statvfs.h>

namespace env {

namespace {

double availableBytes(const struct statvfs& info) {
  // f_bavail counts blocks of f_frsize, not f_bsize: 1000 of 4096 give 4096000.
  return static_cast<double>(info.f_bavail) * static_cast<double>(info.f_frsize);
}

}  // namespace

std::optional<double> freeBytesAt(const std::string& path) {
  struct statvfs info {};
  if (statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return availableBytes(info);
}

std::optional<double> freeBytesOf(int fd) {
  struct statvfs info {};
  if (fstatvfs(fd, &info) != 0) return std::nullopt;
  return availableBytes(info);
}

}  // namespace env
