// Messages that can never be sent as they are (no recipient, an address that cannot be used, a
// host or address longer than the mailer reads) are held: moved once out of the gateway directory
// into its hold directory, the gateway directory's path with ".held" appended (GW → GW.held),
// kept whole under their own name (a number added where a held message has it already), and
// never listed again. The user is told why: with PMAIL set and $PMAIL/<user> there, by a short
// notice in their new mail (HELD<n>.CNM, a name the inbound gateway never makes); always by the
// run's texts on standard error, in the run log and in the system log line. A held message is
// released by moving it back into the gateway directory once mended.
//
// The notice is on disk before the message moves, and the texts are said before it moves: a
// crash between the two sends the notice again on the next run (the lesser fault) but never
// leaves a held message that nobody was told of.
#pragma once

#include "common/run_state.h"
#include "platform/file_identity.h"
#include "platform/host.h"

#include <string>

// The hold directory of the gateway directory `gateway_path` (with or without its final
// separator), ending in a separator; empty when the gateway directory has no name to add to (a
// root, "." or "..").
std::string hold_directory_of(const std::string& gateway_path);

// Holds the refused message `name` of `gateway`, found to be `identity` when it was read, and
// tells the user that `reason` ("has no recipient", ...) keeps it from being sent. Where it
// cannot be held it stays in place, and the texts say so. Either way it counts as left.
void hold_refused_message(run_state& state, open_directory& gateway, const std::string& name,
                          const file_identity& identity, const std::string& reason);
