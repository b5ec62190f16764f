// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The subcommands that work in process, without the service: decode,
// encode, paths and ca-name.
#include <storemap.h>
#include <sysmgr_standin.h>
#include <sysmgr.h>

#include <cstdlib>

#include <ostrel_sim_names.hpp>

#include "commands.h"
#include "road.h"

namespace ostrel::tool {

namespace {

// The records of a certificate information reply file; nullopt with
// |*failure| set when it cannot be read, is no such payload or does not
// decode.
std::optional<ostrel::cert_info_array> decode_file(const Globals &g, const std::string &path, Failure *failure) {
    std::string why;
    std::optional<Bytes> payload = read_input(path, &why);
    if (!payload) {
        *failure = plain_failure(kExitInput, why);
        return std::nullopt;
    }
    if (!looks_like_payload(*payload)) {
        *failure = plain_failure(kExitInput, input_name(path) + ": not a certificate information payload (" +
                                                 looks_like(*payload) + ")");
        return std::nullopt;
    }
    ostrel::outcome<ostrel::cert_info_array> records = ostrel::unpack_cert_info_from_reply(*payload);
    if (records.error) {
        *failure = result_failure(peer_of(g), records.error);
        failure->line = input_name(path) + ": " + failure->line;
        return std::nullopt;
    }
    return std::move(records.value);
}

// Whether OSTREL_STORE_ROOT names where the runtime store's paths lead.
bool root_from_environment() {
    const char *root = std::getenv("OSTREL_STORE_ROOT");
    return root != nullptr && *root != '\0';
}

// The runtime store's fixed paths lead to the simulator's store, unless
// OSTREL_STORE_ROOT leads them elsewhere.
void map_store(const Globals &g) {
    if (!g.no_sim && !root_from_environment()) storemap_set_root(g.store.c_str());
    if (g.vdc) sysmgr_standin_set_vdc(*g.vdc);
}

// Where the store stand-in maps |path|; nullopt when it leaves it as it is.
std::optional<std::string> mapped(const std::string &path) {
    char buf[8192];
    if (storemap_map(path.c_str(), buf, sizeof buf) != 1 || path == buf) return std::nullopt;
    return std::string(buf);
}

json or_null(const std::optional<std::string> &s) { return s ? json(*s) : json(nullptr); }

}  // namespace

int run_decode(const Globals &g, const DecodeArgs &a) {
    Failure failure;
    const std::optional<ostrel::cert_info_array> records = decode_file(g, a.file, &failure);
    if (!records) return fail(*g.out, "decode", failure);
    if (g.json())
        g.out->json_line({{"records", records_json(*records)}});
    else
        g.out->write(records->empty() ? "no records\n" : records_table(*records, g.out->table_width()));
    return kExitOk;
}

namespace {

// The list of records in the JSON |doc|; nullptr with |*why| set when it is
// neither a list nor an object that holds "records" and nothing else.
const json *record_list(const json &doc, std::string *why) {
    if (doc.is_array()) return &doc;
    if (!doc.is_object() || !doc.contains("records")) {
        *why = "expected a list of records, or an object with \"records\"";
        return nullptr;
    }
    for (const auto &[key, value] : doc.items()) {
        if (key != "records") {
            *why = "unknown top-level key \"" + key + "\"";
            return nullptr;
        }
    }
    if (!doc["records"].is_array()) {
        *why = "\"records\" is not a list";
        return nullptr;
    }
    return &doc["records"];
}

// The records of the JSON text of |path|; the failure when there are none.
std::optional<Failure> records_from_text(const std::string &path, const Bytes &text,
                                         std::vector<kiv_cert_info> *records) {
    const std::string name = input_name(path);
    const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return plain_failure(kExitInput, name + ": not valid JSON (" + looks_like(text) + ")");
    std::string why;
    const json *list = record_list(doc, &why);
    if (list == nullptr) return plain_failure(kExitInput, name + ": " + why);
    if (list->size() > CERT_INFO_MAX_ENTRIES)
        return plain_failure(kExitInput, name + ": at most " + std::to_string(CERT_INFO_MAX_ENTRIES) +
                                             " records go in one payload, not " + std::to_string(list->size()));
    records->resize(list->size());
    for (size_t i = 0; i < list->size(); ++i)
        if (!record_from_json((*list)[i], &(*records)[i], &why))
            return plain_failure(kExitInput, name + ": record " + std::to_string(i) + ": " + why);
    return std::nullopt;
}

}  // namespace

int run_encode(const Globals &g, const EncodeArgs &a) {
    const char *cmd = "encode";
    std::string why;
    const std::optional<Bytes> text = read_input(a.file, &why);
    if (!text) return fail(*g.out, cmd, plain_failure(kExitInput, why));
    std::vector<kiv_cert_info> records;
    if (const std::optional<Failure> f = records_from_text(a.file, *text, &records)) return fail(*g.out, cmd, *f);
    const ostrel::outcome<ostrel::buffer> packed = ostrel::pack_cert_info_to_reply(records);
    if (packed.error) return fail(*g.out, cmd, result_failure(peer_of(g), packed.error));
    const std::span<const uint8_t> payload = packed.value.bytes();
    const std::string hex = a.hex ? hex_bytes(payload) + "\n" : "";
    const std::span<const uint8_t> out =
        a.hex ? std::span(reinterpret_cast<const uint8_t *>(hex.data()), hex.size()) : payload;
    if (const std::optional<Failure> f =
            write_output(*g.out, a.out.empty() ? "-" : a.out, out, !a.hex, "give -o FILE, --hex, or a pipe"))
        return fail(*g.out, cmd, *f);
    return kExitOk;
}

int run_paths(const Globals &g, const PathsArgs &a) {
    map_store(g);
    set_remote_cert_lookup(a.remote ? 1 : 0);
    const int32_t flag = get_remote_cert_lookup();
    const std::string persistent(ostrel::get_cert_store_path_persistent());
    const std::string runtime(ostrel::get_cert_store_path_runtime());
    const ostrel::outcome<ostrel::c_string> copy = ostrel::get_cert_store_path();
    if (copy.error) return fail(*g.out, "paths", result_failure(peer_of(g), copy.error));
    const std::optional<std::string> here = mapped(runtime);
    if (g.json()) {
        g.out->json_line({{"vdc", sysmgr_vdc_get()},
                           {"remote_cert_lookup", flag},
                           {"persistent", persistent},
                           {"runtime", runtime},
                           {"private_copy", std::string(copy.value.view())},
                           {"runtime_here", or_null(here)}});
    } else {
        std::string out = "VDC                " + std::to_string(sysmgr_vdc_get()) + "\n" +
                          "remote lookup      " + (flag ? "on" : "off") + " (" + std::to_string(flag) + ")\n" +
                          "persistent store   " + persistent + "\n" + "runtime store      " + runtime + "\n" +
                          "private copy       " + copy.value.c_str() + "\n";
        if (here) out += "runtime store here " + *here + "  (the store stand-in's mapping)\n";
        g.out->write(out);
    }
    return kExitOk;
}

namespace {

// Where a CA name lookup goes: the record itself, or a file of the runtime
// store (whose path the lookup computes) and where the stand-in maps it.
struct CaSource {
    std::optional<std::string> file, here;
    std::string text() const {
        return !file ? "the record's first_ca_name" : *file + (here ? " (here " + *here + ")" : "");
    }
};

CaSource ca_source(const ostrel::cert_info_view &record, int32_t index) {
    CaSource source;
    if (index >= 1 && static_cast<size_t>(index) < record.ca_positions().size()) {
        source.file = std::string(kiv_cert_store_path_runtime) + std::string(record.ca_file(index));
        source.here = mapped(*source.file);
    }
    return source;
}

// The failure of a lookup: a position that the record does not have is a
// wrong command line, as a record that the payload does not have.
Failure lookup_failure(Peer peer, const CaNameArgs &a, const ostrel::cert_info_view &record,
                       const CaSource &source, const std::error_code &ec) {
    Failure f = result_failure(peer, ec);
    if (ec == ostrel::errc::bad_index) {
        const uint32_t n = record.ca_count();
        f.exit = kExitUsage;
        return with_detail(f, "record " + std::to_string(a.record) + " has " + std::to_string(n) + " position" +
                                  (n == 1 ? "" : "s"), " (");
    }
    return source.file ? with_detail(f, source.text(), ": ") : f;
}

// Points the lookup at the CA file of |entry|, as the service that the run
// talks to keeps it: a service on a bus in the runtime store it tells of
// (ostrel-simd does; without one, the store itself, or under --no-sim the
// library's own paths); the simulator in process in the store, where each
// store file is, but a file that the runtime store names for itself (a
// name starting with ".", for a CA behind another in its file) in a
// runtime store of its own, kept by |*keeper| for the lookup; whatever
// serves in process under --no-sim at the library's own paths.  With
// OSTREL_STORE_ROOT set, that root stays.  False with |*failure| set when
// there is no service to ask.
bool point_lookup_at_service(const Globals &g, std::string_view entry, std::unique_ptr<Session> *keeper,
                             Failure *failure) {
    if (root_from_environment()) return true;
    const bool runtime_stores_own = entry.starts_with('.');
    const std::optional<Road> road = choose_road(g, /*bus_only=*/false, failure);
    if (!road) return false;
    if (!road->on_bus() && (g.no_sim || !runtime_stores_own)) return true;
    *keeper = Session::open_on(g, *road, /*watch=*/false, failure, {}, /*runtime_store=*/true);
    if (!*keeper) return false;
    if (!(*keeper)->runtime_store().empty()) storemap_set_root((*keeper)->runtime_store().c_str());
    return true;
}

}  // namespace

int run_ca_name(const Globals &g, const CaNameArgs &a) {
    const char *cmd = "ca-name";
    Failure failure;
    const std::optional<ostrel::cert_info_array> records = decode_file(g, a.file, &failure);
    if (!records) return fail(*g.out, cmd, failure);
    if (a.record >= records->size()) {
        const size_t n = records->size();
        return fail(*g.out, cmd, plain_failure(kExitUsage, input_name(a.file) + " holds " + std::to_string(n) + " record" +
                                                       (n == 1 ? "" : "s") + ", no record " +
                                                       std::to_string(a.record)));
    }
    const ostrel::cert_info_view record = (*records)[a.record];
    std::unique_ptr<Session> service;  // keeps the runtime store while the lookup reads it
    map_store(g);
    if (a.index >= 1 && static_cast<size_t>(a.index) < record.ca_positions().size() &&
        !point_lookup_at_service(g, record.ca_file(a.index), &service, &failure))
        return fail(*g.out, cmd, failure);
    set_remote_cert_lookup(a.remote ? 1 : 0);
    const ostrel::outcome<ostrel::buffer> name = record.get_ca_name_from_cert_info(a.index);
    const CaSource source = ca_source(record, a.index);
    if (name.error) return fail(*g.out, cmd, lookup_failure(peer_of(g), a, record, source, name.error));
    if (a.index == 0 && name.value.size() == 0)
        return fail(*g.out, cmd, plain_failure(kExitUsage, "record " + std::to_string(a.record) +
                                                       " carries no name at position 0: its first_ca_name is empty "
                                                       "(the issuer's DER name is longer than the " +
                                                       std::to_string(sizeof(kiv_cert_info::first_ca_name)) +
                                                       " bytes it holds)"));
    const std::optional<std::string> text = sim::der_name_text(name.value.data(), name.value.size());
    if (g.json()) {
        g.out->json_line({{"record", a.record},
                           {"index", a.index},
                           {"name", or_null(text)},
                           {"der", hex_bytes(name.value.bytes())},
                           {"source", source.file ? "runtime store" : "record"},
                           {"file", or_null(source.file)},
                           {"file_here", or_null(source.here)}});
    } else {
        g.out->write((text ? *text : std::string("(not a DER name)")) + "\n  source  " + source.text() +
                      "\n  DER     " + std::to_string(name.value.size()) +
                      " bytes: " + hex_bytes(name.value.bytes(), " ") + "\n");
    }
    return kExitOk;
}

}  // namespace ostrel::tool
