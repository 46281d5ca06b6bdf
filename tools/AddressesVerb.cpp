// postrix-po addresses PO: every local address of the post office.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "postoffice/engine/Addresses.h"
#include "postoffice/engine/Error.h"
#include "postoffice/engine/PostOffice.h"
#include "postoffice/engine/Types.h"
#include "tools/Tool.h"

namespace postrix::tool {
namespace {

constexpr const char* kVerb = "addresses";

constexpr const char* kHelp =
    "Usage: postrix-po addresses PO\n"
    "\n"
    "Lists every local address of the post office PO, one a line, in order\n"
    "of address without regard to letter case, with four fields separated by\n"
    "tabs:\n"
    "\n"
    "  address   local-part@domain\n"
    "  kind      'primary' (the one an entry or list is known by) or 'alias'\n"
    "  name      the local user or public mailing list it belongs to\n"
    "  type      'user' for a local user, 'list' for a public mailing list\n"
    "\n"
    "Tabs, line ends and other control characters inside a name are written as\n"
    "\\t, \\n, \\r or \\xHH, and a backslash as \\\\. It only reads, so it works on\n"
    "a read-only post office too.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help\n"
    "\n"
    "Exit status: 0 listed, 1 the post office cannot be read or has no mail\n"
    "domain, 2 bad arguments.\n";

// Addresses read per page.
constexpr int kPageSize = 500;

}  // namespace

int addressesMain(const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  std::vector<std::string> positional;
  if (!positionalArguments(kVerb, args, &positional)) return kExitUsage;
  if (positional.size() != 1) return usageError(kVerb, "expected one post office PO");
  const std::string& directory = positional[0];

  try {
    auto postOffice = engine::PostOffice::open(directory, engine::Access::kRead);
    engine::Addresses addresses(*postOffice);
    // One state throughout: the domain and every page of one snapshot.
    std::optional<std::string> domain;
    std::vector<engine::LocalAddress> all;
    postOffice->read([&] {
      domain = addresses.domain();
      const std::string* after = nullptr;
      std::string last;
      while (true) {
        auto page = addresses.page(after, kPageSize);
        for (auto& address : page) all.push_back(std::move(address));
        if (page.size() < static_cast<size_t>(kPageSize)) break;
        last = all.back().localPart;
        after = &last;
      }
    });
    if (!domain) {
      if (!postOffice->readOnlyWhy().empty()) {
        return failure(kVerb, "the post office in '" + directory +
                                  "' has no mail domain: it is read-only (" +
                                  postOffice->readOnlyWhy() +
                                  "), and one made by an earlier Postrix gets its domain and "
                                  "addresses when it is first opened for writing");
      }
      return failure(kVerb, "the post office in '" + directory +
                                "' has no mail domain: set one with 'postrix-po set-domain " +
                                directory + " DOMAIN'");
    }
    for (const engine::LocalAddress& address : all) {
      std::printf("%s@%s\t%s\t%s\t%s\n", address.localPart.c_str(), domain->c_str(),
                  address.kind == engine::AddressKind::kPrimary ? "primary" : "alias",
                  escapedField(address.holderName).c_str(),
                  address.holder.entryId != 0 ? "user" : "list");
    }
  } catch (const engine::EngineError& error) {
    return failure(kVerb, error.what());
  }
  if (std::fflush(stdout) != 0) return failure(kVerb, "cannot write the listing");
  return kExitOk;
}

}  // namespace postrix::tool
