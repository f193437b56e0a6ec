// Why a request failed, in the words of the user who has to act on it: the
// real cause and what it concerns (URL, host, proxy, trust store), read
// from the handle right after the request, before anything reuses it.
#pragma once

#include <curl/curl.h>

#include <string>

namespace download {

// The proxy a request goes through, found in the environment as libcurl
// finds it; empty when it goes direct.
struct ProxySetting {
  std::string shown;     // scheme, host and port, without credentials
  std::string variable;  // the variable that named it
  bool withCredentials = false;  // whether the variable gives a user name
  // The value cannot be read as meant: its user name or password holds an
  // "@", "/", "?" or "#" that is not percent-encoded, so that part of it
  // would be taken for the proxy's host name (and sent to a name server).
  bool misread = false;
  // The value is no URL at all (a blank in it, a port out of range).
  bool unparsable = false;
};
ProxySetting proxyFor(const std::string& url);

// Whether `no_proxy` (libcurl's rules: "*", names and their subdomains,
// addresses and CIDR ranges) exempts `host` (as in a URL, IPv6 in brackets).
bool exemptFromProxy(const std::string& host, const std::string& noProxy);

// What the handle knew about a request that failed.
struct FailureFacts {
  // The last URL requested (after redirects), as it was: the lines show it
  // without credentials.
  std::string url;
  std::string hostName;  // its host
  std::string host;      // its host, and its port when not the scheme's default
  ProxySetting proxy;
  long connectStatus = 0;  // the proxy's answer to CONNECT; 0 when none came
  // The kinds of authentication (CURLAUTH_*) the proxy offered, when it
  // asked for some.
  unsigned long proxyAuthOffered = 0;
  long verifyResult = 0;   // OpenSSL's verdict on the server's certificate
  long osError = 0;        // the errno of a failed connect
  long responseStatus = 0;  // the status line's code, once one came
  long redirects = 0;       // redirects followed before it failed
  // The last redirect's target as the server sent it: libcurl does not
  // always make a refused one the URL it reports.
  std::string redirectTarget;
  curl_off_t receivedBytes = 0;
  long stallSeconds = 0;
  std::string trustStore;  // which one was in use, in words
  std::string bundleVariable;  // what names another CA bundle
};

FailureFacts gatherFailureFacts(CURL* handle);

// The standard reason phrase of an HTTP status ("Not Found"); empty for a
// status without one. The server's own phrase is not shown: it can say
// anything, and HTTP/2 has none.
std::string reasonPhrase(long status);

// The trust store in use, in words ("the file /etc/ssl/cert.pem").
std::string trustStoreInWords();

// The line that names the real cause of a failed request, before the line
// that reports it; empty when there is nothing to add. `subject` names what
// was downloaded ("The install agent").
std::string causeLine(CURLcode code, long status, const FailureFacts& facts,
                      const std::string& subject);

}  // namespace download
