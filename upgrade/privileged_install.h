// The install for an installation root owns: the verified package and its
// signed document handed to the privileged installer through pkexec, with
// the window answering while the desktop asks for the password.
#pragma once

#include "format/chunk_index.h"

#include <string>

// Starts `pkexec HELPER INSTALL_DIR DOCUMENT_URL` with the handover on its
// input (the document last read, then the package `name` in the working
// directory) and returns at once. The bar says "waiting for authorization"
// until the installer reports it runs, then pulses "uncompress install";
// its output goes to the console. The end is shown as start_install's is
// (the package kept as the next base after a success); a refused or
// cancelled authorization shows its reason and gives the button back, the
// package kept.
void start_privileged_install(const std::string &helper, const char *name, const char *version,
                              const chunk_index *assembled_by);

// Starts `pkexec HELPER --rollback INSTALL_DIR DOCUMENT_URL` with the
// document last read as the handover, for a root installation whose
// installed version it withdraws, and returns at once. The bar says
// "waiting for authorization", then "rolling back" once the installer
// runs; `ended` is called from the main loop with the outcome and the
// bar's words for a failure.
void start_privileged_rollback(const std::string &helper, void (*ended)(bool succeeded, const char *words));
