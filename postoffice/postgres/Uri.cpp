// PostgreSQL URIs as post office paths (Uri.h).
#include "postoffice/postgres/Uri.h"

#include <libpq-fe.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "postoffice/engine/Error.h"

namespace postrix::postgres {
namespace {

using engine::EngineError;
using engine::Errc;

constexpr std::string_view kHidden = "***";

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Where the authority (user:password@host...) of uri lies: after "://",
// up to the first '/', '?' or '#'.
std::pair<size_t, size_t> authority(std::string_view uri) {
  const size_t start = uri.find("://") + 3;
  size_t end = uri.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = uri.size();
  return {start, end};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The password in uri as written (percent-encoded), from the user part and
// from password= parameters.
std::vector<std::string_view> writtenPasswords(std::string_view uri) {
  std::vector<std::string_view> found;
  if (!isPostgresUri(uri)) return found;
  const auto [start, end] = authority(uri);
  const std::string_view host = uri.substr(start, end - start);
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = host.substr(0, at);
    if (const size_t colon = user.find(':'); colon != std::string_view::npos) {
      found.push_back(user.substr(colon + 1));
    }
  }
  const size_t query = uri.find('?', end);
  if (query != std::string_view::npos) {
    std::string_view rest = uri.substr(query + 1);
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      if (startsWithNoCase(pair, "password=")) found.push_back(pair.substr(9));
      if (amp == std::string_view::npos) break;
      rest = rest.substr(amp + 1);
    }
  }
  return found;
}

void replaceAll(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), kHidden);
    at += kHidden.size();
  }
}

// A whole number of milliseconds from 1 to an hour; nothing otherwise.
std::optional<std::chrono::milliseconds> milliseconds(std::string_view text) {
  if (text.empty() || text.size() > 7) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 3600000) return std::nullopt;
  return std::chrono::milliseconds(value);
}

bool isSchemaName(std::string_view name) {
  if (name.empty() || name.size() > 63 || startsWithNoCase(name, "pg_")) return false;
  if (!(std::islower(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (const char c : name) {
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '_')) {
      return false;
    }
  }
  return true;
}

[[noreturn]] void notAPostOffice(std::string_view uri, const std::string& why) {
  throw EngineError(Errc::kPostOfficeNotFound,
                    "'" + shownUri(uri) + "' names no post office: " + why);
}

}  // namespace

bool isPostgresUri(std::string_view path) {
  return startsWithNoCase(path, "postgresql://") || startsWithNoCase(path, "postgres://");
}

std::string shownUri(std::string_view uri) {
  std::string shown(uri);
  if (!isPostgresUri(uri)) return shown;
  // Rebuild rather than search and replace: a password may equal the user.
  const auto [start, end] = authority(uri);
  const std::string_view host = uri.substr(start, end - start);
  std::string out(uri.substr(0, start));
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = host.substr(0, at);
    const size_t colon = user.find(':');
    if (colon != std::string_view::npos) {
      out += user.substr(0, colon + 1);
      out += kHidden;
      out += host.substr(at);
    } else {
      out += host;
    }
  } else {
    out += host;
  }
  std::string_view rest = uri.substr(end);
  const size_t query = rest.find('?');
  out += rest.substr(0, query);
  if (query == std::string_view::npos) return out;
  out += '?';
  rest = rest.substr(query + 1);
  bool first = true;
  while (true) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    if (startsWithNoCase(pair, "password=")) {
      out += pair.substr(0, 9);
      out += kHidden;
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

std::string withoutPassword(std::string text, std::string_view uri) {
  for (const std::string_view written : writtenPasswords(uri)) {
    replaceAll(text, written);
    const std::string decoded = percentDecoded(written);
    replaceAll(text, decoded);
  }
  return text;
}

PostgresLocation parseUri(const std::string& uri) {
  if (!isPostgresUri(uri)) notAPostOffice(uri, "not a postgresql:// URI");
  PostgresLocation location;
  location.shown = shownUri(uri);
  // Take schema= out of the query; libpq refuses parameters it does not know.
  const size_t fragment = uri.find('#');
  if (fragment != std::string::npos) notAPostOffice(uri, "a URI with a fragment");
  const size_t query = uri.find('?', authority(uri).second);
  std::optional<std::string> schema;
  std::optional<std::chrono::milliseconds> statementTimeout;
  if (query == std::string::npos) {
    location.conninfo = uri;
  } else {
    location.conninfo = uri.substr(0, query);
    std::string kept;
    std::string_view rest = std::string_view(uri).substr(query + 1);
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      if (pair.substr(0, 7) == "schema=") {
        if (schema) notAPostOffice(uri, "schema given twice");
        schema = percentDecoded(pair.substr(7));
      } else if (pair.substr(0, 18) == "statement_timeout=") {
        if (statementTimeout) notAPostOffice(uri, "statement_timeout given twice");
        statementTimeout = milliseconds(pair.substr(18));
        if (!statementTimeout) {
          notAPostOffice(uri, "statement_timeout is not a number of milliseconds, 1 to 3600000");
        }
      } else if (!pair.empty()) {
        kept += kept.empty() ? "" : "&";
        kept += pair;
      }
      if (amp == std::string_view::npos) break;
      rest = rest.substr(amp + 1);
    }
    if (!kept.empty()) location.conninfo += "?" + kept;
  }
  location.schema = schema.value_or(std::string(kDefaultSchema));
  location.statementTimeout = statementTimeout.value_or(kDefaultStatementTimeout);
  if (!isSchemaName(location.schema)) {
    notAPostOffice(uri, "the schema is not a name of a-z, 0-9 and _ (at most 63, not pg_...)");
  }
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(location.conninfo.c_str(), &error);
  if (options == nullptr) {
    std::string why = error != nullptr ? error : "libpq cannot parse it";
    PQfreemem(error);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    notAPostOffice(uri, withoutPassword(why, uri));
  }
  PQconninfoFree(options);
  return location;
}

}  // namespace postrix::postgres
