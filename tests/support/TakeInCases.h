// The cases of mail from outside that tests/message/make_takein.py writes
// with Python's email package, and what the commands must show of each.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/Python.h"

namespace postrix::testing {

struct ExpectedAttachment {
  std::optional<std::string> name;  // none: a name the intake makes up
  bool exact = true;                // else the bytes must contain data
  std::string data;
};

struct TakeInCase {
  std::string name;
  std::string bytes;  // the message as Python wrote it
  std::string sender;
  std::string subject;
  std::optional<std::string> text;
  bool textExact = true;
  std::vector<ExpectedAttachment> attachments;
};

inline std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

inline std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Runs make_takein.py into folder and reads what it wrote.
inline std::vector<TakeInCase> makeTakeInCases(const std::string& folder) {
  const std::string output = runPython("make_takein.py", folder);
  if (!output.empty()) throw std::runtime_error("make_takein.py: " + output);
  std::istringstream lines(readFile(folder + "/expected.txt"));
  std::vector<TakeInCase> cases;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string what, a, b, c;
    words >> what >> a >> b >> c;
    if (what == "case") {
      cases.emplace_back().name = a;
      cases.back().bytes = readFile(folder + "/" + a + ".eml");
    } else if (what == "sender") {
      cases.back().sender = fromHex(a);
    } else if (what == "subject") {
      cases.back().subject = fromHex(a);
    } else if (what == "text") {
      cases.back().textExact = a == "exact";
      cases.back().text = fromHex(b);
    } else if (what == "attachment") {
      ExpectedAttachment& attachment = cases.back().attachments.emplace_back();
      if (a != "-") attachment.name = fromHex(a);
      attachment.exact = b == "exact";
      attachment.data = fromHex(c);
    }
  }
  return cases;
}

}  // namespace postrix::testing
