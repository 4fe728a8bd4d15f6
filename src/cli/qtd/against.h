// qtd check --against RECORDS: documents checked against the records qtd
// pack --json wrote for them. Internal to src/cli/qtd.
#pragma once

#include "cli/options.h"
#include "cli/qtd/qtd_commands.h"

inline constexpr int OPTION_AGAINST = 950;
inline constexpr OptionSpec AGAINST_OPTION = {
    OPTION_AGAINST, '\0', "against", OptionValue::FILE, "RECORDS",
    "check the documents that qtd pack's records in RECORDS name (- is standard input), each text against its "
    "record's SHA-256"};

// Runs check with --against on `line`: the exit status.
int check_against(const Command& command, const CommandLine& line);
