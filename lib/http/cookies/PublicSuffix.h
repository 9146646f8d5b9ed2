#pragma once
// The public suffixes of the Domain Name System, under which anyone may
// register a name (com, co.uk, kyoto.jp, github.io): a cookie is never scoped
// to one of them (RFC 6265 section 5.3 step 5).

namespace zavora {

class StringBuffer;

// True when the domain (lower case, without a leading or trailing '.') is a
// public suffix: a rule of the Public Suffix List (its ICANN and its private
// sections, wildcards and exceptions applied), or a single label that the
// list does not name, which its default rule "*" makes one ("example",
// "localhost"). The list is the system's copy of the publicsuffix package,
// read through libpsl once per process (libpsl's own built-in copy when that
// file is missing); when no list can be had at all every domain counts as a
// public suffix, so that no cookie is widened on a guess. Thread-safe.
bool isPublicSuffix(const char* domain);

// The registrable domain of the domain (lower case, without a leading or
// trailing '.'): its public suffix and the label before it ("a.github.io"
// for www.a.github.io, "good.example" for x.good.example). A domain that has
// none (a public suffix itself, a single label, an address, or any domain
// when no list can be had) is its own. Replaces `out`. Thread-safe.
void registrableDomain(const char* domain, StringBuffer& out);

}  // namespace zavora
