// Making a tree that was just written durable before it counts: after a
// power loss, no part of it may be half-written. How is chosen at the time,
// by measuring what else waits to be written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace env {

// Flushes to disk every regular file below the open directory `directory`,
// every directory below it after what is in it, and the directory itself:
// exactly what was written there, nothing else of the file system. Links
// are not followed; their entries are flushed with their directory. The
// files of a directory are flushed up to kFlushThreads at once: a
// journaling file system then commits them together, where one flush after
// the other waits for a commit each (20,000 small files on ext4: 2.6 s
// instead of 4.6 s); only the directories on the way down to the one at
// hand are held open. A signal stops it taking more (EINTR). 0, or the
// error of the first file or directory that could not be flushed.
inline constexpr size_t kFlushThreads = 8;
int syncTree(int directory);

// What little else the memory may hold unwritten for the whole file system
// to be flushed instead of the tree alone.
inline constexpr uint64_t kForeignDirtyLimit = uint64_t{64} << 20;

// Makes the tree below `directory`, of `treeBytes` bytes of data, durable.
// When the memory holds at most kForeignDirtyLimit of unwritten data
// besides the tree's own (Dirty and Writeback of /proc/meminfo), one
// syncfs(2) of its file system: one commit for all of it (20,000 small
// files on ext4: 0.25 s), and little else to write. Otherwise, so that
// another program's gigabytes are never waited for, syncTree. 0, or an
// errno value.
int flushNewTree(int directory, uint64_t treeBytes);

// The bytes the kernel holds unwritten (Dirty and Writeback of
// `meminfo`, "/proc/meminfo" by default); nothing when it cannot tell.
std::optional<uint64_t> unwrittenBytes(const char* meminfo = "/proc/meminfo");

}  // namespace env
