// postrix-po: creates and looks after a post office. PO names one: a folder
// (SQLite) or a postgresql:// URI.
//
//   postrix-po create PO --admin NAME   a new post office
//   postrix-po set-postmaster PO USER   who receives postmaster@ and abuse@
//   postrix-po add-user PO NAME         a new local user
//   postrix-po check PO                 integrity and consistency check
//   postrix-po queue PO                 the outbound queue
//   postrix-po backup DIR DEST          a consistent copy of a folder, while in use
//   postrix-po copy PO DEST             the whole post office, to a new one of either backend
//   postrix-po set-domain PO DOMAIN     the mail domain of every local address
//   postrix-po addresses PO             every local address
//   postrix-po set-address PO NAME LOCALPART    a user's or list's address
//   postrix-po add-alias PO NAME LOCALPART      one more address
//   postrix-po remove-alias PO NAME LOCALPART   one address fewer
//   postrix-po list-policy PO LIST [open|members]   who may post to a list from outside
//   postrix-po export PO USER (--mbox|--maildir|--eml) PATH   a user's mail, as standard mail
//   postrix-po import PO USER (--mbox FILE|--maildir PATH|FILE.eml...)   standard mail, taken in
//
// Passwords are read from standard input, never from the command line.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "tools/Tool.h"

namespace postrix::tool {
namespace {

#define POSTRIX_STRINGIFY2(x) #x
#define POSTRIX_STRINGIFY(x) POSTRIX_STRINGIFY2(x)
constexpr const char* kVersion =
    POSTRIX_STRINGIFY(POSTRIX_VERSION_MAJOR) "." POSTRIX_STRINGIFY(POSTRIX_VERSION_MINOR);

struct Verb {
  const char* name;
  VerbMain main;
  const char* summary;
};

constexpr Verb kVerbs[] = {
    {"create", createMain, "make a new post office PO with NAME as its administrator"},
    {"add-user", addUserMain, "add a local user to the post office PO"},
    {"check", checkMain, "check the post office PO and report every problem found"},
    {"queue", queueMain, "list the messages in the outbound queue of the post office PO"},
    {"backup", backupMain, "copy the post office in the folder DIR to DEST while it is in use"},
    {"set-domain", setDomainMain, "set the mail domain of the post office PO"},
    {"set-postmaster", setPostmasterMain, "name the user who receives postmaster@ and abuse@"},
    {"addresses", addressesMain, "list every mail address of the post office PO"},
    {"set-address", setAddressMain, "change the address of a local user or public list"},
    {"add-alias", addAliasMain, "add an alias address to a local user or public list"},
    {"remove-alias", removeAliasMain, "remove an alias address of a local user or public list"},
    {"list-policy", listPolicyMain, "show or set who may post to a public list from outside"},
    {"vanished-span", vanishedSpanMain, "show or set how long folders keep the UIDs that left"},
    {"export", exportMain, "write a user's mail as mbox, Maildir or .eml files"},
    {"import", importMain, "take mbox, Maildir or .eml files into a user's mailbox"},
    {"copy", copyMain, "copy the whole post office PO to a new one, DEST, of either backend"},
};

void printUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: postrix-po VERB [ARGS...]\n"
               "       postrix-po VERB --help\n"
               "\n"
               "Creates and looks after a Postrix post office. PO names one: a folder\n"
               "(its database and attachments, SQLite) or a PostgreSQL URI\n"
               "(postgresql://USER@HOST/DATABASE?schema=NAME), wherever a verb's help\n"
               "names PO; backup takes a folder (DIR) only.\n"
               "\n"
               "Verbs:\n");
  for (const Verb& verb : kVerbs) std::fprintf(out, "  %-13s %s\n", verb.name, verb.summary);
  std::fprintf(out,
               "\n"
               "Passwords are read from standard input (one line), never from the command line.\n"
               "Exit status: 0 success, 1 failure or problems found, 2 bad arguments.\n");
}

}  // namespace

int failure(std::string_view verb, std::string_view message, int status) {
  std::fprintf(stderr, "postrix-po %.*s: %.*s\n", static_cast<int>(verb.size()), verb.data(),
               static_cast<int>(message.size()), message.data());
  return status;
}

int usageError(std::string_view verb, std::string_view message) {
  failure(verb, message, kExitUsage);
  std::fprintf(stderr, "Try 'postrix-po %.*s --help'.\n", static_cast<int>(verb.size()),
               verb.data());
  return kExitUsage;
}

std::string escapedField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (char c : field) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

bool wantsHelp(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

bool positionalArguments(std::string_view verb, const std::vector<std::string>& args,
                         std::vector<std::string>* positional) {
  bool optionsDone = false;
  for (const std::string& arg : args) {
    if (!optionsDone && arg == "--") {
      optionsDone = true;
    } else if (!optionsDone && arg.size() > 1 && arg[0] == '-') {
      usageError(verb, "unknown option '" + arg + "'");
      return false;
    } else {
      positional->push_back(arg);
    }
  }
  return true;
}

}  // namespace postrix::tool

int main(int argc, char** argv) {
  using namespace postrix::tool;
  if (argc < 2) {
    printUsage(stderr);
    return kExitUsage;
  }
  std::string_view word = argv[1];
  if (word == "--help" || word == "-h" || word == "help") {
    printUsage(stdout);
    return kExitOk;
  }
  if (word == "--version") {
    std::printf("postrix-po %s\n", kVersion);
    return kExitOk;
  }
  for (const Verb& verb : kVerbs) {
    if (word != verb.name) continue;
    try {
      return verb.main(std::vector<std::string>(argv + 2, argv + argc));
    } catch (const std::exception& error) {
      return failure(verb.name, error.what());
    }
  }
  std::fprintf(stderr, "postrix-po: unknown verb '%s'\n", argv[1]);
  printUsage(stderr);
  return kExitUsage;
}
