// Shared pieces of postrix-po's verbs: the verb table, reading a password,
// and the exit statuses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace postrix::tool {

// Exit statuses of every verb.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // refused, failed, or check found problems
inline constexpr int kExitUsage = 2;   // bad arguments

// A verb's entry point: args are the words after the verb.
using VerbMain = int (*)(const std::vector<std::string>& args);

int createMain(const std::vector<std::string>& args);
int addUserMain(const std::vector<std::string>& args);
int checkMain(const std::vector<std::string>& args);
int queueMain(const std::vector<std::string>& args);
int backupMain(const std::vector<std::string>& args);
int setDomainMain(const std::vector<std::string>& args);
int setPostmasterMain(const std::vector<std::string>& args);
int listPolicyMain(const std::vector<std::string>& args);
int vanishedSpanMain(const std::vector<std::string>& args);
int addressesMain(const std::vector<std::string>& args);
int setAddressMain(const std::vector<std::string>& args);
int addAliasMain(const std::vector<std::string>& args);
int removeAliasMain(const std::vector<std::string>& args);
int exportMain(const std::vector<std::string>& args);
int importMain(const std::vector<std::string>& args);
int copyMain(const std::vector<std::string>& args);

// Prints "postrix-po VERB: message" on stderr and answers status.
int failure(std::string_view verb, std::string_view message, int status = kExitFailed);
// Prints message and "Try 'postrix-po VERB --help'." on stderr; answers
// kExitUsage.
int usageError(std::string_view verb, std::string_view message);
// field with its control characters and backslashes escaped (\t, \n, \r,
// \xHH, \\), so that a listing's line keeps its tab-separated fields.
std::string escapedField(std::string_view field);
// Whether args ask for help ("--help" or "-h" anywhere).
bool wantsHelp(const std::vector<std::string>& args);
// The words of args that are not options, for a verb that takes no option
// but --help; "--" ends the options. On an option answers false, having
// printed the usage error.
bool positionalArguments(std::string_view verb, const std::vector<std::string>& args,
                         std::vector<std::string>* positional);

// A password held in memory that is wiped when it goes.
class Secret {
 public:
  Secret();
  ~Secret();
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  const std::string& text() const { return text_; }
  // Appends one byte; false once kMaxBytes are held.
  bool append(char byte);
  void dropLast();
  void clear();

  static constexpr size_t kMaxBytes = 4096;

 private:
  std::string text_;
};

// Reads a password for who from standard input: one line, its line end
// removed. From a terminal the prompt goes to stderr, echo is off and the
// password is asked twice when confirm is set. Refuses an empty password, a
// NUL byte and a line longer than Secret::kMaxBytes. On failure answers
// false with the reason in *error.
bool readPassword(std::string_view who, bool confirm, Secret& password, std::string* error);

}  // namespace postrix::tool
