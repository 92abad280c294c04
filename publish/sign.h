// The sign sub-command: one more key's signature on a release made
// elsewhere, so that a release can need the keys of several machines.
#pragma once

#include <string>

// What the usage shows after "sign", and what --help adds.
extern const char sign_arguments[];
extern const char sign_help[];

// The text of document signed once more with private_pem: that key's
// signature over what the document's covering signature signs, added to its
// "signatures" list, every other byte as it was. False after one line on
// standard error, naming `name`, when the document is no version document
// whose terms can be signed, has expired, already carries this key's
// signature or as many as updaters count, or the key is no Ed25519 private
// key.
bool sign_document(const std::string &name, const std::string &document, const std::string &private_pem,
                   std::string *signed_text);

// Runs "sign" (argv[0] is "sign"): DOCUMENT rewritten whole or not at all;
// returns the exit status.
int sign_command(int argc, char **argv);
