// Where the archive's bytes go, across the attempts of one download: a
// download cut short is resumed where it stopped when the server can vouch
// that the file is still the same one (a strong ETag, sent back as
// If-Range), and started over otherwise, so that the archive ends up byte
// for byte the server's.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "download/request_headers.h"
#include "download/response_headers.h"
#include "download/transfer.h"

namespace download {

class ArchiveReceiver {
 public:
  // `file` is the archive, open for writing in `directory`; `headers` the
  // responses'; `requests` the lines the handle sends. With
  // `cachedValidateString` (the ETag line of an agent already held), the
  // archive is asked for only when the server's differs.
  ArchiveReceiver(FILE* file, const std::string& directory, const ResponseHeaders& headers,
                  RequestHeaders& requests, std::string cachedValidateString = "");
  ArchiveReceiver(const ArchiveReceiver&) = delete;
  ArchiveReceiver& operator=(const ArchiveReceiver&) = delete;

  // Sets the handle up for the next attempt: the rest of the file with
  // "Range: bytes=<received>-" and "If-Range: <tag>", or the whole of it;
  // "If-None-Match: <cached tag>" when there is one. False (and a failure
  // outcome) when the handle refuses.
  bool prepare(CURL* handle, RequestOutcome* failure);

  // After an attempt: a partial answer that does not continue where the
  // archive stopped becomes CURLE_RANGE_ERROR; a whole answer without body
  // still replaces what the file held; a file system without room for the
  // archive is a local failure that names the directory; an unchanged
  // agent is a success.
  void judge(RequestOutcome* outcome);

  // Whether the server said the cached agent is current: 304, or a 200
  // under the cached ETag line (a server that ignores If-None-Match), whose
  // body is then not read. The file holds nothing of it.
  bool unchanged(const RequestOutcome& outcome) const;

  // Bytes kept free beside an announced archive: the file system is the
  // work directory's, and the run still writes there afterwards.
  static constexpr int64_t kReserveBytes = int64_t{1} << 20;

  // Whether the last attempt got part of another file than the one the
  // archive holds (a 206 under another tag): everything received is
  // dropped, and the next attempt asks for the whole file.
  bool startedOver() const { return startedOver_; }

  // The byte count the next attempt resumes from; 0 when it starts over.
  int64_t resumeOffset() const { return resumeTag_.empty() ? 0 : received_; }
  // The bytes of the archive in the file.
  int64_t receivedBytes() const { return received_; }
  // The free bytes of its file system when the last body began; -1 when
  // unknown.
  int64_t freeAtStart() const { return freeAtStart_; }

  // libcurl write callback; `userdata` is the ArchiveReceiver.
  static size_t write(char* data, size_t size, size_t count, void* userdata);

 private:
  // Decides, at the first body bytes of a response, what they are.
  bool begin();
  // Whether `length` more bytes leave the reserve free; when not, the
  // line names the free space now.
  bool keepsReserve(size_t length);
  // Free bytes in the archive's file system; -1 when unknown.
  int64_t freeBytes() const;
  void noRoom(int64_t neededBytes, int64_t freeBytes);
  // Empties the file; false when it cannot be.
  bool discardReceived();

  FILE* file_;
  std::string directory_;
  const ResponseHeaders& headers_;
  RequestHeaders& requests_;
  std::string cachedValidateString_;
  CURL* handle_ = nullptr;
  int64_t received_ = 0;      // bytes of the archive in the file
  int64_t askedFrom_ = 0;     // the range asked for by this attempt
  std::string resumeTag_;     // the strong tag of the bytes in the file
  bool begun_ = false;        // this attempt's response has been judged
  bool discarding_ = false;   // the body is no archive (an error status)
  bool rangeRefused_ = false; // a 206 for another range
  bool startedOver_ = false;  // a 206 for another file
  bool sameAsCached_ = false; // a 200 under the cached ETag line
  int64_t freeAtStart_ = -1;  // free bytes when this response's body began
  int64_t announced_ = -1;    // the body's length as announced; -1: none
  int64_t roomLeft_ = -1;     // bytes writable before the reserve, as last measured
  int64_t sinceMeasured_ = 0; // bytes written since then
  // Often enough that another writer filling the disk meanwhile is seen
  // before the reserve is gone; rarely enough to cost nothing.
  static constexpr int64_t kMeasureEveryBytes = int64_t{16} << 20;
  std::string noRoom_;        // the line for a file system without room
};

}  // namespace download
