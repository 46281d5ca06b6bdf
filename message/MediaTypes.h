// Media types of attachments, from their file names.
//
// The table is the system's /etc/mime.types (Debian's media-types
// package): one type per line followed by its extensions, "#" comments.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace postrix::message {

inline constexpr std::string_view kDefaultMediaType = "application/octet-stream";

class MediaTypes {
 public:
  // The table of /etc/mime.types, read once per process; empty when the
  // file is missing (every name is then application/octet-stream).
  static const MediaTypes& system();
  // A table parsed from the text of a mime.types file. Where an extension
  // is listed twice, its first type wins.
  static MediaTypes parse(std::string_view text);

  // The type of fileName by its last extension, compared without case
  // ("Report.PDF" is application/pdf); kDefaultMediaType when the name has
  // no extension or the table does not know it.
  std::string typeFor(std::string_view fileName) const;
  // The first extension listed for type ("application/pdf" gives "pdf"),
  // compared without case; empty when the table lists none.
  std::string extensionFor(std::string_view type) const;

 private:
  std::unordered_map<std::string, std::string> byExtension_;
  std::unordered_map<std::string, std::string> byType_;
};

}  // namespace postrix::message
