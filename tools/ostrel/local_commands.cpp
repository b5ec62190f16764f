// The subcommands that work in process, without the service: decode,
// encode, paths and ca-name.
#include <storemap.h>
#include <sysmgr.h>

#include <ostrel_sim_names.hpp>

#include "commands.h"

namespace ostrel::tool {

namespace {

// The records of a certificate information reply file; empty after an error
// message, with the exit code in |*exit|.
std::optional<ostrel::cert_info_array> decode_file(const char *command, const Globals &g, const std::string &path,
                                                   int *exit) {
    std::string why;
    std::optional<Bytes> payload = read_input(path, &why);
    if (!payload) {
        error(command, why);
        *exit = kExitInput;
        return std::nullopt;
    }
    ostrel::outcome<ostrel::cert_info_array> records = ostrel::unpack_cert_info_from_reply(*payload);
    if (records.error) {
        error(command, path + ": " + records_error_text(peer_of(g), records.error));
        *exit = kExitFailed;
        return std::nullopt;
    }
    return std::move(records.value);
}

// The runtime store's fixed paths lead to the simulator's store.
void map_store(const Globals &g) {
    if (!g.no_sim) storemap_set_root(g.store.c_str());
    if (g.vdc) setenv("SYSMGR_VDC", std::to_string(*g.vdc).c_str(), 1);
}

std::string mapped(const std::string &path) {
    char buf[8192];
    return storemap_map(path.c_str(), buf, sizeof buf) == 1 ? std::string(buf) : path;
}

}  // namespace

int run_decode(const Globals &g, const DecodeArgs &a) {
    int exit = kExitOk;
    const std::optional<ostrel::cert_info_array> records = decode_file("decode", g, a.file, &exit);
    if (!records) return exit;
    if (a.json)
        Output::json_line({{"records", records_json(*records)}});
    else
        Output::write(records->empty() ? "no records\n" : records_table(*records));
    return kExitOk;
}

namespace {

// The records of the JSON text of |path|; false after an error message.
bool records_from_text(const char *cmd, const std::string &path, const Bytes &text,
                       std::vector<kiv_cert_info> *records) {
    const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
        error(cmd, path + ": not valid JSON");
        return false;
    }
    const json *list = &doc;
    if (doc.is_object() && doc.contains("records")) list = &doc["records"];
    if (!list->is_array()) {
        error(cmd, path + ": expected a list of records, or an object with \"records\"");
        return false;
    }
    records->resize(list->size());
    std::string why;
    for (size_t i = 0; i < list->size(); ++i) {
        if (!record_from_json((*list)[i], &(*records)[i], &why)) {
            error(cmd, path + ": record " + std::to_string(i) + ": " + why);
            return false;
        }
    }
    return true;
}

// Writes the payload, or its hexadecimal text, to the -o file or to standard
// output ("-" or no -o); returns the exit code.
int write_payload(const char *cmd, const EncodeArgs &a, std::span<const uint8_t> payload) {
    const std::string text = a.hex ? hex_bytes(payload) + "\n" : std::string(payload.begin(), payload.end());
    if (a.out.empty() || a.out == "-") {
        if (!a.hex && a.out.empty() && Output::is_terminal()) {
            error(cmd, "will not write a binary payload to a terminal; give -o FILE, --hex, or a pipe");
            return kExitUsage;
        }
        Output::write(text);
        return kExitOk;
    }
    std::string why;
    if (write_output(a.out, std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()), &why))
        return kExitOk;
    error(cmd, why);
    return kExitInput;
}

}  // namespace

int run_encode(const Globals &, const EncodeArgs &a) {
    const char *cmd = "encode";
    std::string why;
    const std::optional<Bytes> text = read_input(a.file, &why);
    if (!text) {
        error(cmd, why);
        return kExitInput;
    }
    std::vector<kiv_cert_info> records;
    if (!records_from_text(cmd, a.file, *text, &records)) return kExitInput;
    const ostrel::outcome<ostrel::buffer> packed = ostrel::pack_cert_info_to_reply(records);
    if (packed.error) {
        error(cmd, result_text(packed.error));
        return kExitFailed;
    }
    return write_payload(cmd, a, packed.value.bytes());
}

int run_paths(const Globals &g, const PathsArgs &a) {
    map_store(g);
    set_remote_cert_lookup(a.remote ? 1 : 0);
    const int32_t flag = get_remote_cert_lookup();
    const std::string persistent(ostrel::get_cert_store_path_persistent());
    const std::string runtime(ostrel::get_cert_store_path_runtime());
    const ostrel::outcome<ostrel::c_string> copy = ostrel::get_cert_store_path();
    if (copy.error) {
        error("paths", result_text(copy.error));
        return kExitFailed;
    }
    const std::string here = mapped(runtime);
    if (a.json) {
        json j = {{"vdc", sysmgr_vdc_get()},
                  {"remote_cert_lookup", flag},
                  {"persistent", persistent},
                  {"runtime", runtime},
                  {"private_copy", std::string(copy.value.view())}};
        if (here != runtime) j["runtime_here"] = here;
        Output::json_line(j);
    } else {
        std::string out = "VDC                " + std::to_string(sysmgr_vdc_get()) + "\n" +
                          "remote lookup      " + (flag ? "on" : "off") + " (" + std::to_string(flag) + ")\n" +
                          "persistent store   " + persistent + "\n" + "runtime store      " + runtime + "\n" +
                          "private copy       " + copy.value.c_str() + "\n";
        if (here != runtime) out += "runtime store here " + here + "  (the store stand-in's mapping)\n";
        Output::write(out);
    }
    return kExitOk;
}

int run_ca_name(const Globals &g, const CaNameArgs &a) {
    const char *cmd = "ca-name";
    int exit = kExitOk;
    const std::optional<ostrel::cert_info_array> records = decode_file(cmd, g, a.file, &exit);
    if (!records) return exit;
    if (a.record >= records->size()) {
        const size_t n = records->size();
        error(cmd, a.file + " holds " + std::to_string(n) + " record" + (n == 1 ? "" : "s") + ", no record " +
                       std::to_string(a.record));
        return kExitUsage;
    }
    map_store(g);
    set_remote_cert_lookup(a.remote ? 1 : 0);
    const ostrel::cert_info_view record = (*records)[a.record];
    const ostrel::outcome<ostrel::buffer> name = record.get_ca_name_from_cert_info(a.index);

    // Where the lookup went: the record itself, or a file of the runtime
    // store (whose path the lookup has just computed).
    std::string source = "the record's first_ca_name";
    std::string file;
    if (a.index >= 1 && static_cast<size_t>(a.index) < record.ca_positions().size()) {
        file = std::string(kiv_cert_store_path_runtime) + std::string(record.ca_file(a.index));
        source = file;
        if (mapped(file) != file) source += " (here " + mapped(file) + ")";
    }
    if (name.error) {
        std::string text = result_text(name.error);
        const uint32_t positions = record.ca_count();
        if (name.error == ostrel::errc::bad_index)
            text += " (record " + std::to_string(a.record) + " has " + std::to_string(positions) + " position" +
                    (positions == 1 ? "" : "s") + ")";
        else if (!file.empty())
            text += ": " + source;
        if (a.json) Output::json_line({{"result", ostrel::result_of(name.error)}, {"error", text}});
        error(cmd, text);
        return kExitFailed;
    }
    const std::optional<std::string> text = sim::der_name_text(name.value.data(), name.value.size());
    if (a.json) {
        json j = {{"record", a.record}, {"index", a.index}, {"der", hex_bytes(name.value.bytes())}, {"source", source}};
        j["name"] = text ? json(*text) : json(nullptr);
        Output::json_line(j);
    } else {
        Output::write((text ? *text : std::string("(not a DER name)")) + "\n  source  " + source + "\n  DER     " +
                      std::to_string(name.value.size()) + " bytes: " + hex_bytes(name.value.bytes(), " ") + "\n");
    }
    return kExitOk;
}

}  // namespace ostrel::tool
