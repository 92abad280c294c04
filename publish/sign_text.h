// A signature added to a version document's text with every other byte
// left as it was, so that a document signed on one machine and again on
// another still says, to the byte, what the first signer saw.
#pragma once

#include <string>

// The document (a JSON object, then anything) with signature, base64,
// appended to its "signatures" list, or that list added as its last member
// when it has none. The member is found as the updater finds it: the first
// whose name is "signatures" without regard to case. False, with the reason
// in *why, when the text is no JSON object or its "signatures" is no list.
bool add_listed_signature(const std::string &document, const std::string &signature, std::string *out,
                          std::string *why);
