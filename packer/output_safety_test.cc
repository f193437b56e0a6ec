// Where the packer refuses to write, and what it replaces when --output is a
// symbolic link.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/messages.h"
#include "base/owned_handles.h"
#include "packer/output_target.h"
#include "packer/packing.h"
#include "packer/test_files.h"

namespace packer {
namespace {

namespace fs = std::filesystem;

// Runs packInstaller in a scratch directory against outputs it has to refuse and symbolic links it
// has to follow. SetUp puts a full set of inputs under in/ and leaves out/ empty, so a test only
// sets outputPath in a copy of options_. Refusals are judged by their exact message, the table of
// them also by equal snapshots taken around the call; successes are judged by the stub's bytes at
// the start of the file the link leads to. The cases are tables of lambdas that take the scratch
// directory, because their paths exist only at run time.
class OutputSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = markedStub();
    fs::create_directory(dir_.file("in"));
    fs::create_directory(dir_.file("out"));
    writeFile(dir_.file("in/stub"), stub_);
    writeFile(dir_.file("in/bundle.zip"), textBundle(20000, 1));
    writeFile(dir_.file("in/agent.zip"), agentArchive(5000, 2));
    options_.bundlePath = dir_.file("in/bundle.zip");
    options_.url = "https://example.com/agent.zip";
    options_.stubPath = dir_.file("in/stub");
    options_.agentArchivePath = dir_.file("in/agent.zip");
  }

  // Every file below the scratch directory: its kind, and its bytes when it
  // is a regular file. Equal snapshots: nothing was written or left behind.
  std::vector<std::string> snapshot() const {
    std::vector<std::string> lines;
    // By default this iterator does not descend through links to directories, so out/link is
    // listed as one entry and in/ is not walked twice.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      struct stat info {};
      // lstat describes a link itself; stat would follow it and fail with ELOOP on the link that
      // leads to itself.
      EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
      std::string line = entry.path().string() + " mode " +
                         std::to_string(info.st_mode);
      // Only regular files are read: a plain open of the FIFO for reading would wait for a writer.
      if (S_ISREG(info.st_mode)) {
        Bytes bytes = readFile(entry.path());
        line += " " + std::string(bytes.begin(), bytes.end());
      }
      if (S_ISLNK(info.st_mode)) line += " -> " + fs::read_symlink(entry.path()).string();
      lines.push_back(line);
    }
    // Directory iteration has no fixed order, so two snapshots compare equal only once sorted.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  bool startsWithStub(const std::string& path) const {
    Bytes output = readFile(path);
    // Strictly greater: a copy of the stub with nothing after it does not count. The test also
    // keeps std::equal from reading past the end of a short output.
    return output.size() > stub_.size() &&
           std::equal(stub_.begin(), stub_.end(), output.begin());
  }

  TempDir dir_;
  Bytes stub_;
  PackOptions options_;
};

// make runs just before the packing, message after it. Cases share one tree and what they make
// stays there, so each needs a name of its own under out/.
struct Refusal {
  std::string name;
  // Makes the output (or not) and returns its path.
  std::function<std::string(const TempDir&)> make;
  std::function<std::string(const TempDir&)> message;
};

TEST_F(OutputSafetyTest, RefusesOutputsItWouldDestroy) {
  std::vector<Refusal> refusals = {
      {"a FIFO",
       [](const TempDir& d) {
         EXPECT_EQ(::mkfifo(d.file("out/fifo").c_str(), 0600), 0);
         return d.file("out/fifo");
       },
       [](const TempDir& d) {
         return "cannot write output " + d.file("out/fifo") +
                ": not a regular file (a FIFO)";
       }},
      {"a socket",
       [](const TempDir& d) {
         std::string path = d.file("out/socket");
         // The name that bind makes in the file system outlives the descriptor, so the socket file
         // is still there when the packing runs.
         base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // path.copy would silently cut a longer path and the socket would get another name.
         // Strictly less leaves room for the final zero, which the zeroed address supplies.
         EXPECT_LT(path.size(), sizeof address.sun_path);
         path.copy(address.sun_path, sizeof address.sun_path - 1);
         EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address),
                          sizeof address),
                   0);
         return path;
       },
       [](const TempDir& d) {
         return "cannot write output " + d.file("out/socket") +
                ": not a regular file (a socket)";
       }},
      {"a directory",
       [](const TempDir& d) { return d.file("out"); },
       [](const TempDir& d) {
         return "cannot write output " + d.file("out") + ": Is a directory";
       }},
      {"a link to a directory",
       [](const TempDir& d) {
         fs::create_directory_symlink(d.file("in"), d.file("out/link"));
         return d.file("out/link");
       },
       [](const TempDir& d) {
         // The resolver adds "(a link to ...)" once the path it has reached differs from the one
         // given, so the plain directory above lacks it.
         return "cannot write output " + d.file("out/link") + " (a link to " +
                d.file("in") + "): Is a directory";
       }},
      {"the bundle",
       [](const TempDir& d) { return d.file("in/bundle.zip"); },
       [](const TempDir& d) {
         return "cannot write output " + d.file("in/bundle.zip") +
                ": it is the same file as the bundle " + d.file("in/bundle.zip");
       }},
      {"a hard link to the stub",
       [](const TempDir& d) {
         // A hard link shares the device and inode of in/stub under another path, so comparing
         // path texts would miss it.
         fs::create_hard_link(d.file("in/stub"), d.file("out/hard-link"));
         return d.file("out/hard-link");
       },
       [](const TempDir& d) {
         return "cannot write output " + d.file("out/hard-link") +
                ": it is the same file as the stub " + d.file("in/stub");
       }},
      {"a relative link to the agent archive",
       [](const TempDir& d) {
         fs::create_symlink("../in/agent.zip", d.file("out/agent-link"));
         return d.file("out/agent-link");
       },
       [](const TempDir& d) {
         // A relative link text is joined to the directory of the link and not normalized, hence
         // the "out/../in" in the expected message.
         return "cannot write output " + d.file("out/agent-link") +
                " (a link to " + d.file("out/../in/agent.zip") +
                "): it is the same file as the agent archive " +
                d.file("in/agent.zip");
       }},
      {"a link that leads to itself",
       [](const TempDir& d) {
         fs::create_symlink("loop", d.file("out/loop"));
         return d.file("out/loop");
       },
       [](const TempDir& d) {
         // Each step leads back to out/loop, so the resolver gives up with ELOOP after 40 links.
         // It never gets to the "(a link to ...)" part, so the message has none.
         return "cannot write output " + d.file("out/loop") +
                ": Too many levels of symbolic links";
       }},
  };
  // Names of what some process has open: the rename would replace the file
  // behind the descriptor (a shell's `>> build.log`).
  const auto descriptorRefusal = [](const std::string& output, const std::string& named) {
    // `output` is the path as given, `named` the one where the resolver stopped; they differ when
    // a link leads to the descriptor's name.
    return "cannot write output " + output + ": " + named +
           " names an open file descriptor, whose file would be replaced; use --output - "
           "to write the installer to standard output";
  };
  // These are refused by their text before any lstat, so neither process 1234 nor descriptor 7 has
  // to exist. "/dev//fd/7" is caught because the path is normalized first, to "/dev/fd/7".
  for (const char* path : {"/dev/stdout", "/dev/stderr", "/dev/fd/1", "/dev//fd/7",
                           "/proc/self/fd/1", "/proc/1234/fd/2"}) {
    // The pointer is captured by value because the lambdas run after this loop has ended.
    refusals.push_back({path, [path](const TempDir&) { return std::string(path); },
                        [path, descriptorRefusal](const TempDir&) {
                          return descriptorRefusal(path, path);
                        }});
  }
  refusals.push_back({"a link to /dev/stdout",
                      [](const TempDir& d) {
                        fs::create_symlink("/dev/stdout", d.file("out/to-stdout"));
                        return d.file("out/to-stdout");
                      },
                      [descriptorRefusal](const TempDir& d) {
                        return descriptorRefusal(d.file("out/to-stdout"), "/dev/stdout");
                      }});
  std::string deviceProblem;
  // Making a device node needs privileges. Where it fails, the case is left out and the reason
  // kept for the skip message at the end.
  if (::mknod(dir_.file("out/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    refusals.push_back(
        {"a character device", [](const TempDir& d) { return d.file("out/null"); },
         [](const TempDir& d) {
           return "cannot write output " + d.file("out/null") +
                  ": not a regular file (a character device)";
         }});
  } else {
    deviceProblem = "mknod: " + base::errorText(errno);
  }

  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    PackOptions options = options_;
    options.outputPath = refusal.make(dir_);
    // Taken after make, which itself adds files, so that any difference comes from packInstaller.
    std::vector<std::string> before = snapshot();
    Status status = packInstaller(options);
    EXPECT_EQ(status.message(), refusal.message(dir_));
    EXPECT_EQ(snapshot(), before);
  }
  // The skip comes last, so all the other cases have run by then.
  if (!deviceProblem.empty())
    GTEST_SKIP() << "the character device case did not run (" << deviceProblem
                 << "; making a device node needs root)";
}

// A link of another user in a sticky, world-writable directory is not
// followed, as the kernel would not follow it for a shell's redirection
// either: else anyone could make a packing run as root replace any file.
// One's own link there is followed.
TEST_F(OutputSafetyTest, AnotherUsersLinkInASharedDirectoryIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  // The resolver checks a link's owner only when its directory has both the sticky bit and write
  // permission for others; 01777 sets both.
  ASSERT_EQ(::chmod(dir_.file("out").c_str(), 01777), 0);
  const Bytes kept{'k', 'e', 'e', 'p'};
  writeFile(dir_.file("in/victim"), kept);
  const std::string link = dir_.file("out/installer");
  fs::create_symlink(dir_.file("in/victim"), link);
  // lchown changes the link and not in/victim. The directory was made by this process, so uid
  // 54321 is neither the follower nor the directory's owner, and both have to differ for a
  // refusal.
  ASSERT_EQ(::lchown(link.c_str(), 54321, 54321), 0);
  PackOptions options = options_;
  options.outputPath = link;

  EXPECT_EQ(packInstaller(options).message(),
            "cannot write output " + link + ": " + link +
                " is a symbolic link of another user in a shared directory");
  EXPECT_EQ(readFile(dir_.file("in/victim")), kept);

  // Only the link's owner changes between the two runs, so the different result can come from
  // nothing else.
  ASSERT_EQ(::lchown(link.c_str(), ::geteuid(), ::getegid()), 0);
  const Status status = packInstaller(options);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_TRUE(startsWithStub(dir_.file("in/victim")));
}

struct LinkedOutput {
  std::string name;
  // Makes out/installer a link; returns the file it should lead to.
  std::function<std::string(const TempDir&)> make;
};

// Each link leads out of its own directory into elsewhere/, so replacing the link and replacing
// its target show in different places.
TEST_F(OutputSafetyTest, ALinkedOutputReplacesTheFileItLeadsTo) {
  fs::create_directory(dir_.file("elsewhere"));
  const LinkedOutput cases[] = {
      {"an absolute link to an existing file",
       [](const TempDir& d) {
         writeFile(d.file("elsewhere/target"), Bytes{'o', 'l', 'd'});
         fs::create_symlink(d.file("elsewhere/target"), d.file("out/installer"));
         return d.file("elsewhere/target");
       }},
      {"relative links, one leading to the next",
       [](const TempDir& d) {
         writeFile(d.file("elsewhere/target"), Bytes{'o', 'l', 'd'});
         fs::create_symlink("second", d.file("elsewhere/first"));
         fs::create_symlink("target", d.file("elsewhere/second"));
         // Three links are followed: out/installer to elsewhere/first, then elsewhere/second, then
         // elsewhere/target. "second" and "target" only resolve against the directory of the link
         // that holds them, not against out/.
         fs::create_symlink("../elsewhere/first", d.file("out/installer"));
         return d.file("elsewhere/target");
       }},
      {"a link to a file not there yet",
       [](const TempDir& d) {
         // lstat on elsewhere/new gives ENOENT, which the resolver takes as a new file to create
         // there, not as an error.
         fs::create_symlink(d.file("elsewhere/new"), d.file("out/installer"));
         return d.file("elsewhere/new");
       }},
  };
  for (const LinkedOutput& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same names, and create_symlink throws when out/installer already exists,
    // so both directories start empty each time.
    for (const char* dir : {"out", "elsewhere"}) {
      fs::remove_all(dir_.file(dir));
      fs::create_directory(dir_.file(dir));
    }
    std::string target = c.make(dir_);
    std::string link = dir_.file("out/installer");
    fs::path linkText = fs::read_symlink(link);

    PackOptions options = options_;
    options.outputPath = link;
    Status status = packInstaller(options);
    ASSERT_TRUE(status.ok()) << status.message();

    // A rename onto the link's own path would have left a regular file here.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), linkText);
    struct stat info {};
    ASSERT_EQ(::lstat(target.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask includes the set-id and sticky bits, so the mode has to be exactly 0755, also where
    // an older file was replaced.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_TRUE(startsWithStub(target));
    // The temporary file went beside the target and is gone.
    for (const char* dir : {"out", "elsewhere"}) {
      for (const auto& entry : fs::directory_iterator(dir_.file(dir)))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".pack-installer"))
            << entry.path();
    }
  }
}

}  // namespace
}  // namespace packer
