// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The subcommands: their arguments as the command line gives them, and the
// function that runs each.  Every run returns the tool's exit code.  --json
// is in the Globals, for every subcommand that has it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app.h"

namespace ostrel::tool {

struct VerifyArgs {
    std::string cert;
    std::string format;  // empty: PEM when the file holds "-----BEGIN", else DER
    uint32_t flags = 0;
    std::vector<std::string> remote;  // none, or the two names
    uint32_t remote_flags = 0;
    bool async = false;
};

struct RevocationArgs {
    std::string cert;
    std::string format;
    bool async = false;
};

struct CertsArgs {
    std::string save;
    bool async = false;
};

struct LdapArgs {
    std::string name;
};

struct WatchArgs {
    unsigned count = 0;    // 0: no limit, until interrupted
    unsigned timeout = 0;  // seconds, 0: no limit
};

struct DecodeArgs {
    std::string file;
};

struct EncodeArgs {
    std::string file;
    std::string out;
    bool hex = false;
};

struct PathsArgs {
    bool remote = false;
};

struct CaNameArgs {
    std::string file;
    int32_t index = 0;
    uint32_t record = 0;
    bool remote = false;
};

int run_verify(const Globals &g, const VerifyArgs &a);
int run_revocation(const Globals &g, const RevocationArgs &a);
int run_certs(const Globals &g, const CertsArgs &a);
int run_ldap(const Globals &g, const LdapArgs &a);
int run_watch(const Globals &g, const WatchArgs &a);
int run_decode(const Globals &g, const DecodeArgs &a);
int run_encode(const Globals &g, const EncodeArgs &a);
int run_paths(const Globals &g, const PathsArgs &a);
int run_ca_name(const Globals &g, const CaNameArgs &a);

}  // namespace ostrel::tool
