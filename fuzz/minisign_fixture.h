// A key pair and signatures made once by Debian's minisign (0.11):
//   minisign -G -W -p fixed.pub -s fixed.key
//   printf 'The file these fuzz seeds sign.\n' > signed.txt
//   minisign -S -s fixed.key -m signed.txt -x prehashed.minisig \
//     -t "$(printf 'timestamp:1767225600\tfile:signed.txt\thashed')"
//   minisign -S -l -s fixed.key -m signed.txt -x legacy.minisig \
//     -t "$(printf 'timestamp:1767225600\tfile:signed.txt')"
//   : > empty.txt; minisign -S -s fixed.key -m empty.txt -x empty.minisig -t 'empty file'
// The secret key was thrown away: nobody can sign anything else with it, so
// these are the only texts the key vouches for.
#pragma once

#include <string_view>

namespace fuzz {

inline constexpr std::string_view kFixedPublicKeyLine =
    "RWR8fa6STPD0m6SgyvlrjAnDLMP8X+Yzen1wByuYPQkR0X5rJHQWEzZQ";

inline constexpr std::string_view kSignedFile = "The file these fuzz seeds sign.\n";

struct GenuineSignature {
  std::string_view file;
  std::string_view signatureLine;  // algorithm, key id, signature
  std::string_view trustedComment;
  std::string_view globalLine;
};

inline constexpr GenuineSignature kGenuineSignatures[] = {
    {kSignedFile,
     "RUR8fa6STPD0m+FbRIAf52GdmIYZ9t0kmZfkY+S5n2yVg9iEqKYwjBsMI3KO1dlvaqPlIhoak3qCBMUKgL6uHxdggpPcsat6dgo=",
     "timestamp:1767225600\tfile:signed.txt\thashed",
     "9fHzD2fa5fCFuRFXbesXayMpAnexuxubMBRw9CyCbbcPw/IwjE0T619sKmFPmTn9YQQkSUKx5HVETsSBm48aBw=="},
    {kSignedFile,
     "RWR8fa6STPD0m8TcvPZ4CePkiPJ7INoX2zs2AcZt0m80tDt1uFKQ9HtyBWdqyypLxmI3MMxVSx+9NWIp3vp3eHl8MH/E/597aQs=",
     "timestamp:1767225600\tfile:signed.txt",
     "r78HOQty0pvwERftqg2vwPz9/cA0hcdUd9XNWa6hiEl3PsDIK2Ig9Ol3yTtcxiRh7lajhlkrc6dG3sHDj+p+DQ=="},
    {"",
     "RUR8fa6STPD0m9pZ8KwcQBKN5AvuPCHB23E8Lrx+yQOZSL3RhAz9L+Nt1p9VMvTh/vPAJaFNADBeCAvRQS8zb4SznoUxFwFVyQ0=",
     "empty file",
     "3lEe+vGGhPS12bLnKMDtMqpHYs7/hbN8pS7OgsVFGM2oa+URGOB04J19jnLCwWCxmW17yqk46PO7ecmuHY/lBQ=="},
};

}  // namespace fuzz
