/*
 * Takes an installation back to its kept previous version, as root, when a signed document
 * withdraws the installed one. The steps run from cheapest to most consequential: the caller's
 * user id, the installation, the document, the end of the input, the kept version, and only then
 * the script. The document is judged with the keys found in the installation, so the installation
 * has to be accepted before the input is read. Each refusal prints one line and returns its own
 * status, and nothing is changed before the script runs.
 */
#include "privileged/root_rollback.h"

#include "check/config_reader.h"
#include "check/signature_policy.h"
#include "check/version_document.h"
#include "check/withdrawn.h"
#include "common/console.h"
#include "common/settings.h"
#include "privileged/handover.h"
#include "privileged/root_install.h"
#include "privileged/root_installation.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace {

// As for the install: the updater writes the handover at once.
constexpr int input_wait_ms = 120 * 1000;

// Hands the status back so that a caller can report and return in one statement. The text goes in
// the middle of a sentence, so why should carry no final period or line feed.
int refuse_with(int status, const std::string &why)
{
    console_printf("upgrade-root-install: %s: not rolled back.\n", why.c_str());
    return status;
}

// The installed version that the document, held to the installation's
// keys, withdraws; false with the reason in *why when it does not.
bool judge_withdrawal(const std::string &text, const root_installation &inst, const std::string &url,
                      std::vector<std::string> *withdrawn, std::string *installed, std::string *why)
{
    // The result is either an offer or a refusal. The withdrawn list is taken from it only after
    // the refusal has been ruled out, since std::get throws on the wrong alternative.
    std::variant<version_offer, refusal> read = read_version_offer(text.c_str(), rules_under(inst.keys, url));
    if (const refusal *refused = std::get_if<refusal>(&read)) {
        *why = refused->line;
        while (!why->empty() && (why->back() == '\n' || why->back() == '.'))
            why->pop_back();
        return false;
    }
    *withdrawn = std::get<version_offer>(read).facts.withdrawn;
    char version[16] = "";
    if (parse_version_from_config("qmx_version", inst.config.c_str(), version, 1) != 0) {
        *why = "cannot read " + inst.config;
        return false;
    }
    *installed = std::string(without_line_end(version));
    // With 1.4.0 installed and a withdrawn list of 1.3.0 and 1.4.0 this passes; with a list of
    // 1.3.0 alone it refuses and names 1.4.0.
    if (!is_withdrawn(*withdrawn, *installed)) {
        *why = "the document does not withdraw the installed version" +
               (installed->empty() ? std::string() : " " + *installed);
        return false;
    }
    return true;
}

}  // namespace

int root_rollback(const std::string &install_dir, const std::string &document_url, int input_fd)
{
    if (geteuid() != 0)
        return refuse_with(root_install_misused, "it must run as root, through pkexec");
    // Printed before any judgement, so the updater learns of the authorization even when the run
    // is refused a moment later.
    console_printf("%s\n", root_install_started_line);
    // The script inherits this mask, so files it creates with default modes are not writable by
    // group or others, whatever mask the caller had.
    umask(022);
    std::string why;
    std::optional<root_installation> inst = judge_root_installation(install_dir, &why);
    if (!inst)
        return refuse_with(root_install_refused_dir, install_dir + " is refused: " + why);
    std::string text, installed;
    std::vector<std::string> withdrawn;
    // The order matters: the document is judged only once it has been read in full within the size
    // limit, and whichever step fails leaves its reason in why.
    if (!read_handover_document(input_fd, static_cast<size_t>(settings.limits.document_bytes), input_wait_ms,
                                &text, &why) ||
        !judge_withdrawal(text, *inst, document_url, &withdrawn, &installed, &why))
        return refuse_with(root_install_refused_doc, why);
    // Nothing but the document comes: a package after it is no rollback's.
    char extra;
    // Only a result of 0, the end of the input, passes; an extra byte and a failed read are both
    // refused.
    if (read_waiting(input_fd, &extra, 1, input_wait_ms) != 0)
        return refuse_with(root_install_refused_doc, "more than the document was handed over");
    const std::optional<std::string> previous = kept_previous_version(inst->dir.c_str());
    if (!previous)
        return refuse_with(root_install_nothing_kept, "no previous installation is kept");
    // The installed version is known to be withdrawn by now. With 1.4.0 withdrawn and installed, a
    // kept 1.3.0 goes on, while a kept 1.4.0 is refused.
    if (*previous == installed || is_withdrawn(withdrawn, *previous))
        return refuse_with(root_install_nothing_kept,
                           "the previous installation kept, " + *previous + ", is withdrawn too");
    console_printf("upgrade-root-install: rolling %s back to %s.\n", inst->dir.c_str(), previous->c_str());
    // From root's directory, and with no restart command: root never starts
    // the user's host tool.
    const int status = run_root_script(*inst, "--rollback", "/", &why);
    // The script runner prints no reason itself, so a failure is reported here; success returns
    // without a further line.
    return status == root_install_done ? status : refuse_with(status, why);
}
