// Directory names: the key by which names are compared, and the one
// namespace that directory entries and mailing lists share. The engine
// computes the keys; every backend stores them beside the names (and finds
// what holds a name by them, store/DirectoryStore.h), so all agree.
//
// Two names are the same name when their keys are equal: the key is the name
// under Unicode's simple case folding (ICU's u_foldCase), so "åsa" and "ÅSA"
// are one name. Every table whose rows are looked up by name keeps the key
// beside the name as typed (name_key), computed here, so that lookups and the
// check of uniqueness agree whichever store holds the rows.
//
// One name belongs to one thing: a directory entry (local user, gateway,
// post office), a public mailing list, or a user's private list. From where
// any one sender stands (the directory, the public lists and the sender's
// own lists) a name therefore means one thing. Private lists of different
// users do not meet: neither user can see or address the other's, so they
// may share a name, and a user learns nothing of another's lists by the
// names refused.
#pragma once

#include <string>
#include <string_view>

namespace postrix::engine {

// The key of name: each code point replaced by its simple case folding, in
// standard UTF-8. name is taken as the engine is handed texts (Tcl's
// internal UTF-8: a NUL as C0 80, and in Tcl 8.6 a character beyond the BMP
// as a pair of surrogates of three bytes each); a surrogate pair is folded
// as the one character it stands for, so both of Tcl's forms of a name give
// one key. Bytes that are not well-formed UTF-8 (C0 80 among them) are kept
// as they are.
std::string foldName(std::string_view name);

}  // namespace postrix::engine
