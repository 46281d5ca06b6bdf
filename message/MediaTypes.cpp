// The media type table (MediaTypes.h).
#include "message/MediaTypes.h"

#include <fstream>
#include <iterator>

namespace postrix::message {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

const MediaTypes& MediaTypes::system() {
  static const MediaTypes table = [] {
    std::ifstream in("/etc/mime.types", std::ios::binary);
    return parse(std::string(std::istreambuf_iterator<char>(in), {}));
  }();
  return table;
}

MediaTypes MediaTypes::parse(std::string_view text) {
  MediaTypes table;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    std::string type;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isBlank(line[i])) ++i;
      const size_t start = i;
      while (i < line.size() && !isBlank(line[i])) ++i;
      if (i == start) break;
      const std::string word = lower(line.substr(start, i - start));
      if (type.empty()) {
        if (word.find('/') == std::string::npos) break;
        type = word;
      } else {
        table.byExtension_.emplace(word, type);
        table.byType_.emplace(type, word);
      }
    }
  }
  return table;
}

std::string MediaTypes::typeFor(std::string_view fileName) const {
  const size_t dot = fileName.rfind('.');
  const size_t slash = fileName.find_last_of("/\\");
  if (dot == std::string_view::npos || dot + 1 == fileName.size() ||
      (slash != std::string_view::npos && slash > dot)) {
    return std::string(kDefaultMediaType);
  }
  const auto found = byExtension_.find(lower(fileName.substr(dot + 1)));
  return found == byExtension_.end() ? std::string(kDefaultMediaType) : found->second;
}

std::string MediaTypes::extensionFor(std::string_view type) const {
  const auto found = byType_.find(lower(type));
  return found == byType_.end() ? std::string() : found->second;
}

}  // namespace postrix::message
