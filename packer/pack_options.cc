/*
 * Turns the arguments of pack-installer into a CommandLine and stops at the first one that is
 * wrong. parseCommandLine looks a name up in kOptions, finds its value, checks that it is present,
 * and passes both to storeValue, which picks the slot by Field. Whether an option was given before
 * is read from its slot, so empty values have to be turned down before or while they are stored.
 * The URL helpers serve both checkUrl and packingWarnings, and SOURCE_DATE_EPOCH has a parser of
 * its own.
 */
#include "packer/pack_options.h"

#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/build_constants.h"
#include "base/shown_url.h"
#include "base/user_agent.h"
#include "packer/agent_public_key.h"

namespace packer {
namespace {

// A new option needs an enumerator here, a row in kOptions and a case in storeValue; without the
// case it is accepted by name and then fails as an internal error.
enum class Field {
  kBundle, kUrl, kOutput, kStub, kAgentArchive, kAgentPublicKey, kLevel,
  kInspect
};

struct OptionName {
  std::string_view name;
  Field field;
};

// Every option here takes a value; --help and --version take none and are handled in
// parseCommandLine. The size is written out, so it has to grow with the list.
constexpr std::array<OptionName, 8> kOptions{{
    {"--bundle", Field::kBundle},
    {"--url", Field::kUrl},
    {"--output", Field::kOutput},
    {"--stub", Field::kStub},
    {"--agent-archive", Field::kAgentArchive},
    {"--agent-public-key", Field::kAgentPublicKey},
    {"--level", Field::kLevel},
    {"--inspect", Field::kInspect},
}};

// Only the full name matches, so "--out" is not taken for --output. The result points into
// kOptions and stays valid for the whole run.
const OptionName* findOption(std::string_view name) {
  for (const OptionName& option : kOptions)
    if (option.name == name) return &option;
  return nullptr;
}

// One character only, so "10", "-1" and "06" fail on length. For "7" the difference '7' - '0'
// stores 7; on failure the level stays unset.
Status parseLevel(const std::string& value, std::optional<int>* level) {
  if (value.size() != 1 || value[0] < '0' || value[0] > '9')
    return Status::failure("bad --level '" + value +
                           "': expected a digit from 0 to 9");
  *level = value[0] - '0';
  return Status::success();
}

// Slot is a std::string or an optional one. The caller passes alreadySet because the two show it
// differently, by not being empty or by has_value().
template <typename Slot>
Status storeOnce(std::string_view name, const std::string& value, Slot* slot,
                 bool alreadySet) {
  if (alreadySet)
    return Status::failure("option " + std::string(name) +
                           " given more than once");
  *slot = value;
  return Status::success();
}

Status storeValue(const OptionName& option, const std::string& value,
                  CommandLine* commandLine) {
  PackOptions* options = &commandLine->options;
  switch (option.field) {
    case Field::kBundle:
      return storeOnce(option.name, value, &options->bundlePath,
                       !options->bundlePath.empty());
    // The URL is stored before it is checked, but a bad one ends the parsing. For a second --url
    // the repeat is reported and the new value is not looked at.
    case Field::kUrl: {
      Status status = storeOnce(option.name, value, &options->url,
                                !options->url.empty());
      return status.ok() ? checkUrl(value) : status;
    }
    case Field::kOutput:
      return storeOnce(option.name, value, &options->outputPath,
                       !options->outputPath.empty());
    case Field::kStub:
      return storeOnce(option.name, value, &options->stubPath,
                       options->stubPath.has_value());
    case Field::kAgentArchive:
      return storeOnce(option.name, value, &options->agentArchivePath,
                       options->agentArchivePath.has_value());
    case Field::kAgentPublicKey: {
      // Tested before loading, so a repeated option is reported as such even when its second key
      // is bad.
      if (options->agentPublicKey)
        return Status::failure(
            "option --agent-public-key given more than once");
      signing::PublicKey key;
      Status status = loadAgentPublicKey(value, &key);
      if (status.ok()) options->agentPublicKey = key;
      return status;
    }
    case Field::kLevel:
      if (options->level)
        return Status::failure("option --level given more than once");
      return parseLevel(value, &options->level);
    case Field::kInspect:
      return storeOnce(option.name, value, &commandLine->inspectPath,
                       commandLine->inspectPath.has_value());
  }
  // Reached only by a field without a case above. The switch has no default, which lets a compiler
  // warn about the forgotten enumerator.
  return Status::failure("internal error: unhandled option");
}

// Paths may not be empty; the URL's own check explains an empty URL better.
Status checkValuePresent(const OptionName& option, const std::string* value) {
  // Null means no value followed the name; an empty string comes from "--bundle=" or an empty
  // argument.
  bool missing = value == nullptr || (value->empty() &&
                                      option.field != Field::kUrl);
  if (!missing) return Status::success();
  return Status::failure("option " + std::string(option.name) +
                         " needs a value");
}

// Empty means not given, since parsing has already refused empty values. With several missing,
// only the first in this order is reported.
Status checkRequired(const PackOptions& options) {
  if (options.bundlePath.empty())
    return Status::failure("missing required option --bundle (see --help)");
  if (options.url.empty())
    return Status::failure("missing required option --url (see --help)");
  if (options.outputPath.empty())
    return Status::failure("missing required option --output (see --help)");
  return Status::success();
}

}  // namespace

Status checkUrl(std::string_view url) {
  // Built by appending: GCC 12 at -O2 mistakes "'" + std::string for an
  // overlapping copy (-Wrestrict). Without its password and query: a build
  // log is no place for them.
  std::string shown(1, '\'');
  shown.append(base::shownUrl(url)).push_back('\'');
  if (url.empty()) return Status::failure("bad --url '': the URL is empty");
  // Line feed and carriage return would also fail the test for control characters below; they are
  // looked for first to get a message that names them.
  if (url.find('\n') != std::string_view::npos)
    return Status::failure("bad --url " + shown + ": holds a line feed");
  if (url.find('\r') != std::string_view::npos)
    return Status::failure("bad --url " + shown + ": holds a carriage return");
  for (char c : url) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters
    // without the cast. With it, they pass this test.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return Status::failure("bad --url " + shown +
                             ": holds a blank or control character");
  }
  if (urlScheme(url).empty())
    return Status::failure("bad --url " + shown +
                           ": not an absolute http:// or https:// URL");
  if (urlHost(url).empty())
    return Status::failure("bad --url " + shown + ": names no host");
  return Status::success();
}

std::string urlScheme(std::string_view url) {
  for (std::string_view scheme : {"https", "http"}) {
    if (url.size() < scheme.size() + 3) continue;
    bool same = true;
    // Setting bit 0x20 turns an ASCII capital into its small letter ('H' 0x48 becomes 'h' 0x68),
    // so "HTTPS" matches; the returned scheme is in lower case.
    for (size_t i = 0; i < scheme.size(); ++i)
      same = same && (url[i] | 0x20) == scheme[i];
    if (same && url.substr(scheme.size(), 3) == "://") return std::string(scheme);
  }
  return "";
}

std::string urlHost(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return "";
  std::string_view authority = url.substr(start + 3);
  // The path, query and fragment go first, so that an '@' or ':' in them is not taken for the end
  // of a user name or the start of a port.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' ends the user part. "u:p@host:8443" becomes "host:8443" here, and the colon cut
  // below leaves "host".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A bracketed IPv6 host holds colons itself, so it is cut after its ']'. When that is missing,
  // find gives npos, npos + 1 wraps to 0 and the host comes out empty, which checkUrl refuses.
  if (authority.starts_with("["))
    return std::string(authority.substr(0, authority.find(']') + 1));
  return std::string(authority.substr(0, authority.find(':')));
}

// The warning needs all three: a plain http URL, no public key and no embedded agent. Either of
// the last two, or https, silences it.
std::vector<std::string> packingWarnings(const PackOptions& options) {
  std::vector<std::string> warnings;
  // A shipped agent is covered by the installer file: nothing is fetched.
  if (urlScheme(options.url) == "http" && !options.agentPublicKey && !options.agentArchivePath)
    warnings.push_back("warning: --url '" + base::shownUrl(options.url) +
                       "' is plain http: the install agent would be fetched and "
                       "run without any check of who sent it (use https, or "
                       "sign the agent and pack with --agent-public-key)");
  return warnings;
}

Status parseCommandLine(const std::vector<std::string>& args,
                        CommandLine* commandLine) {
  *commandLine = CommandLine();
  // Together with inspectPath this finds --inspect mixed with another option in either order.
  bool packingOptionGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Returns at once, so later arguments are not looked at and required options may be missing.
    // Errors in earlier arguments still win.
    if (arg == "--help" || arg == "-h") {
      commandLine->showHelp = true;
      return Status::success();
    }
    if (arg == "--version") {
      commandLine->showVersion = true;
      return Status::success();
    }
    // Both "--name value" and "--name=value".
    size_t equals = arg.find('=');
    // The first '=' splits, so a value may hold more of them, as a URL's query does. Without one,
    // equals is npos and the name is the whole argument.
    std::string name = arg.substr(0, equals);
    const OptionName* option = arg.starts_with("--") ? findOption(name) : nullptr;
    if (option == nullptr) {
      // The message shows only the name, without the value after '='. A lone "-" also ends up here
      // unless an option has taken it as its value.
      if (arg.starts_with("-"))
        return Status::failure("unknown option '" + name + "' (see --help)");
      return Status::failure("unexpected argument '" + arg + "' (see --help)");
    }
    // Declared outside the branch because value may point to it until storeValue has run.
    std::string inlineValue;
    const std::string* value = nullptr;
    if (equals != std::string::npos) {
      inlineValue = arg.substr(equals + 1);
      value = &inlineValue;
    } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
      // The next argument is consumed here. One that starts with "--" is left alone, so "--bundle
      // --url" reports a missing value, and a file name beginning that way has to be given as
      // "--bundle=--name". A single "-" is taken, as --output needs.
      value = &args[++i];
    }
    bool inspecting = option->field == Field::kInspect;
    // A second --inspect is not a mixture; storeOnce reports it as a repeat.
    bool mixed = inspecting ? packingOptionGiven
                            : commandLine->inspectPath.has_value();
    packingOptionGiven = packingOptionGiven || !inspecting;
    if (mixed)
      return Status::failure("option --inspect takes a file and no other "
                             "option (see --help)");
    // This has to come before storeValue, because value is null when none was found and is
    // dereferenced there.
    Status status = checkValuePresent(*option, value);
    if (!status.ok()) return status;
    status = storeValue(*option, *value, commandLine);
    if (!status.ok()) return status;
  }
  if (commandLine->inspectPath) return Status::success();
  return checkRequired(commandLine->options);
}

Status parseSourceDateEpoch(const char* value, std::optional<int64_t>* epoch) {
  // Clears an earlier value first, so that both an unset variable and a failure leave the epoch
  // empty.
  epoch->reset();
  if (value == nullptr) return Status::success();
  std::string text(value);
  // strtoll by itself would accept leading blanks and a sign and stop quietly at trailing text, so
  // "+5" and "5x" are refused here. A variable that is set but empty is refused too.
  bool digits = !text.empty() &&
                text.find_first_not_of("0123456789") == std::string::npos;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would look
  // like a number out of range. 9223372036854775808, one above the largest long long, is refused
  // this way.
  errno = 0;
  long long seconds = digits ? std::strtoll(text.c_str(), nullptr, 10) : 0;
  if (!digits || errno == ERANGE)
    return Status::failure("bad SOURCE_DATE_EPOCH '" + text +
                           "': expected a whole number of seconds since "
                           "1970-01-01 00:00 UTC, 0 or more");
  *epoch = static_cast<int64_t>(seconds);
  return Status::success();
}

std::string versionText(std::string_view version) {
  return "pack-installer " + std::string(version) + " (installers for release " +
         base::kReleaseTag + ", platform " + base::kPlatformTag + ")\n" +
         "installers send User-Agent: " + base::userAgent() + "\n";
}

// Nothing ties this text to kOptions, so an option that is added, renamed or given another default
// has to be changed here by hand.
const char* usageText() {
  return "Usage: pack-installer --bundle FILE --url URL --output FILE\n"
         "                      [--stub FILE] [--agent-archive FILE]"
         " [--agent-public-key KEY]\n"
         "                      [--level 0-9]\n"
         "       pack-installer --inspect FILE\n"
         "       pack-installer --help | --version\n"
         "\n"
         "Writes an installer program: the stub's ELF image followed by a ZIP\n"
         "archive holding bundle.zip, installAgentURL.txt and, if given,\n"
         "installAgentPublicKey.txt and InstallAgent.zip.\n"
         "\n"
         "  --bundle FILE         the application package to install\n"
         "  --url URL             where the installer fetches its install agent\n"
         "  --output FILE         the installer to write (mode 0755); - writes it\n"
         "                        to standard output\n"
         "  --stub FILE           the launcher program; default: bootstrap-installer\n"
         "                        beside pack-installer, or installed in\n"
         "                        ../libexec/bootstrap-installer/ from it\n"
         "  --agent-archive FILE  an install agent archive to embed\n"
         "  --agent-public-key KEY\n"
         "                        minisign public key (a key file, or the base64\n"
         "                        key line) for checking the agent's signature\n"
         "  --level N             deflate level for all data; by default level\n"
         "                        6, with data that does not compress stored\n"
         "  --inspect FILE        check an installer and print what it carries\n"
         "  --version             show the version and the release it packs for\n"
         "  --help                show this text\n"
         "\n"
         "With SOURCE_DATE_EPOCH set, the output depends only on the inputs' bytes\n"
         "and the options: time stamps are clamped to it and owners are 0.\n";
}

}  // namespace packer
