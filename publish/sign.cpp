/*
 * Adds one more key's signature to a version document and puts the result in the document's place.
 * sign_command checks the call, reads both files and hands their texts to sign_document, which
 * works on text alone. That takes from terms_of the message the covering signature signs, refuses
 * a document that cannot usefully take another signature, signs the same message and has
 * add_listed_signature insert the result. The new text goes through terms_of again before it is
 * returned, so staging and committing start only once that check has passed.
 */
#include "publish/sign.h"

#include "check/expiry.h"
#include "check/release_keys.h"
#include "check/signature_policy.h"
#include "check/version_document.h"
#include "publish/command_line.h"
#include "publish/output_files.h"
#include "publish/release_command.h"
#include "publish/release_tool.h"
#include "publish/sign_text.h"

#include <cJSON.h>

#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <vector>

const char sign_arguments[] = "DOCUMENT PRIVATE_KEY_FILE";

const char sign_help[] =
    "Adds the signature of PRIVATE_KEY_FILE to the version document DOCUMENT, which\n"
    "release wrote with another key, perhaps on another machine: a signature over\n"
    "everything the document's own signature covers, appended to its \"signatures\"\n"
    "list. Every other byte of DOCUMENT stays as it was, and DOCUMENT is replaced\n"
    "whole or not at all. Installations whose release.pub asks for a threshold of\n"
    "keys (#!threshold 2) accept a document signed by that many of its keys;\n"
    "updaters that predate thresholds check the document's own signature alone.\n"
    "Refused, with nothing changed, when DOCUMENT is no version document that can\n"
    "be signed, has expired, carries this key's signature already, or carries as\n"
    "many signatures as updaters count.\n"
    "\n"
    "  -h, --help   print this help\n";

namespace {

// What a signature over the document signs, as its reader finds it.
struct signed_terms {
    std::string message;
    std::string expires;
    std::vector<std::string> signatures;  // every one it carries
    size_t listed = 0;                    // in "signatures" that updaters count
};

// The terms of the document's text; the line that refuses it when there
// are none.
std::optional<std::string> terms_of(const std::string &document, signed_terms *terms)
{
    // Set inside the callback, so that a document which reads well but cannot be signed is still
    // refused after the reader returns.
    std::optional<refusal> unsignable;
    std::optional<refusal> refused = read_document_claims(document.c_str(), [&](const document_claims &claims) {
        if ((unsignable = unsignable_claims(claims)))
            return;
        const covering_signature covered = covering(claims);
        terms->message = covered.message;
        terms->expires = std::string(claims.terms.expires);
        // The covering signature joins the list so that its key is recognised as having signed
        // already, but it is not part of listed: a document with it and one entry in "signatures"
        // gives two signatures and listed 1.
        if (covered.text)
            terms->signatures.emplace_back(covered.text);
        for (const char *listed : claims.signatures)
            terms->signatures.emplace_back(listed);
        terms->listed = claims.signatures.size();
    });
    // The reader's own refusal comes first; the callback's counts only when the reader had none.
    if (!refused)
        refused = unsignable;
    if (!refused)
        return std::nullopt;
    // "version json ...": the updater's words for the document.
    std::string line = refused->line;
    // The callers put this text inside a sentence that ends with its own full stop and newline, so
    // both are cut here.
    if (line.ends_with(".\n"))
        line.resize(line.size() - 2);
    return line;
}

// The entries of the document's "signatures" as the updater finds it,
// whatever they hold: updaters count the first release_signature_limit.
size_t list_entries(const std::string &document)
{
    // Text that does not parse gives a null pointer, which the cJSON calls below accept, so the
    // count is then 0. cJSON_GetObjectItem ignores case and takes the first match, the same member
    // add_listed_signature extends.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(document.c_str()), cJSON_Delete);
    const cJSON *list = cJSON_GetObjectItem(json.get(), "signatures");
    return cJSON_IsArray(list) ? static_cast<size_t>(cJSON_GetArraySize(list)) : 0;
}

// The pointers borrow from signatures, which must outlive the result and stay unchanged while it
// is used.
std::vector<const char *> texts_of(const std::vector<std::string> &signatures)
{
    std::vector<const char *> texts;
    for (const std::string &s : signatures)
        texts.push_back(s.c_str());
    return texts;
}

}  // namespace

bool sign_document(const std::string &name, const std::string &document, const std::string &private_pem,
                   std::string *signed_text)
{
    const std::string public_key = public_key_of(private_pem);
    if (public_key.empty()) {
        say_error("the private key is not an Ed25519 key in PEM form.\n");
        return false;
    }
    signed_terms terms;
    if (std::optional<std::string> why = terms_of(document, &terms)) {
        say_error("%s cannot be signed: %s.\n", name.c_str(), why->c_str());
        return false;
    }
    if (has_passed(terms.expires)) {
        say_error("%s expired on %s: every updater refuses it; publish it again with release.\n",
                  name.c_str(), terms.expires.c_str());
        return false;
    }
    // A second signature of the same key would count for nothing.
    if (count_signing_keys({public_key}, terms.message, texts_of(terms.signatures)) > 0) {
        say_error("%s carries the signature of this key (%s) already.\n", name.c_str(), public_key.c_str());
        return false;
    }
    // The raw entries are counted, not terms.listed, because an entry of any kind takes up a
    // place: one appended after release_signature_limit others would never be counted.
    if (const size_t entries = list_entries(document); entries >= release_signature_limit) {
        say_error("%s cannot be signed: it carries %zu signatures, as many as updaters count.\n", name.c_str(),
                  entries);
        return false;
    }
    const std::string signature = sign_release(private_pem, terms.message);
    std::string text, why;
    // An empty signature stops the test before add_listed_signature runs, so why is still empty
    // then and the message below supplies its own reason.
    if (signature.empty() || !add_listed_signature(document, signature, &text, &why)) {
        say_error("%s cannot be signed: %s.\n", name.c_str(), signature.empty() ? "the key cannot sign" : why.c_str());
        return false;
    }
    // Read back as updaters will: the same terms, and the new signature
    // among those they count.
    signed_terms after;
    // The message must be unchanged, or the signatures made earlier would no longer cover it.
    // listed must grow by exactly one, say from 1 to 2, and this key must now count once, where it
    // counted zero times above.
    const bool counted = !terms_of(text, &after) && after.message == terms.message &&
                         after.listed == terms.listed + 1 &&
                         count_signing_keys({public_key}, after.message, texts_of(after.signatures)) == 1;
    if (!counted) {
        say_error("%s cannot be signed: its text does not take one more signature.\n", name.c_str());
        return false;
    }
    *signed_text = std::move(text);
    return true;
}

int sign_command(int argc, char **argv)
{
    parsed_call call;
    if (!parse_call(argc, argv, {}, [](int, const char *) { return false; }, &call))
        return exit_wrong_call;
    // Help is answered before the operands are counted, so it needs none.
    if (call.help)
        return exit_help;
    if (call.operands.size() != 2) {
        say_error("sign takes 2 operands, not %zu.\n", call.operands.size());
        return exit_wrong_call;
    }
    const std::string &path = call.operands[0];
    std::string document, private_pem, why;
    struct stat st;
    // The document is replaced, never written through: a link at its name
    // is refused, as release refuses one.
    if (!may_replace(path))
        return exit_failed;
    // O_NOFOLLOW holds the read itself to the rule on links, should one appear after may_replace
    // looked. lstat supplies the mode that the replacement is given.
    if (!read_small_file(path, &document, &why, O_NOFOLLOW) || lstat(path.c_str(), &st) != 0) {
        say_error("cannot read %s: %s.\n", path.c_str(), why.c_str());
        return exit_failed;
    }
    if (!read_small_file(call.operands[1], &private_pem, &why)) {
        say_error("cannot read %s: %s.\n", call.operands[1].c_str(), why.c_str());
        return exit_failed;
    }
    std::string text;
    if (!sign_document(path, document, private_pem, &text))
        return exit_failed;
    std::vector<staged_file> staged(1);
    // Only the permission bits carry over: a regular file's 0100640 becomes 0640. A failed
    // stage_file leaves commit_files uncalled.
    if (!stage_file(path, text, st.st_mode & 0777, &staged[0]) || !commit_files(staged))
        return exit_failed;
    fprintf(stderr, "%s: signed with %s\n", path.c_str(), public_key_of(private_pem).c_str());
    return exit_done;
}
